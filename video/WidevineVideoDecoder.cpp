#include "video/WidevineVideoDecoder.h"

#include <limits>
#include <optional>

#include "base/Log.h"
#include "cdm/ContentDecryptionModule.h"
#include "decrypt/WidevineAdapterClient.h"
#include "decrypt/WidevineDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/VpCodecConfig.h"
#include "video/BitstreamConversion.h"

namespace {

// 90 kHz ticks to microseconds, (100 × pts) / 9 truncated toward zero,
// without overflowing for any 64-bit pts: far beyond any real stream the
// result saturates.
int64_t ticksToMicroseconds(int64_t pts) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
    const int64_t whole = pts / 9;
    const int64_t rest = pts % 9;
    if (whole > kLimit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (whole < -kLimit) {
        return std::numeric_limits<int64_t>::min();
    }
    // Both parts carry the sign of pts, so truncating the rest alone is exact.
    return whole * 100 + rest * 100 / 9;
}

cdm::VideoCodec cdmCodec(int codec) {
    switch (codec) {
        case wire::InitVideoDecoderRequest::kCodecH264:
            return cdm::kCodecH264;
        case wire::InitVideoDecoderRequest::kCodecVp9:
            return cdm::kCodecVp9;
        default:
            return cdm::kUnknownVideoCodec;
    }
}

// The profile of a vpcC record; profile 0 for anything else.
cdm::VideoCodecProfile vp9Profile(const Bytes& extraData) {
    const std::optional<widevine::VpCodecConfig> record =
        widevine::readVpCodecConfig(extraData.data(), extraData.size());
    return static_cast<cdm::VideoCodecProfile>(cdm::kVP9Profile0 + (record ? record->profile : 0));
}

}  // namespace

WidevineVideoDecoder::WidevineVideoDecoder(std::shared_ptr<WidevineAdapterClient> adapterClient,
                                           WidevineDecrypter* decrypter)
    : adapterClient_(std::move(adapterClient)), decrypter_(decrypter) {}

WidevineVideoDecoder::~WidevineVideoDecoder() {
    reset();
    deinit();
}

bool WidevineVideoDecoder::init(int width, int height, const Bytes& extraData, int codec) {
    vp9_ = codec == wire::InitVideoDecoderRequest::kCodecVp9;
    // What VP9's record says reaches the CDM as the profile; a CDM decoding
    // VP9 needs no extra data.
    extraData_ = vp9_ ? Bytes() : extraData;
    cdm::VideoDecoderConfig config{};
    config.codec = cdmCodec(codec);
    config.profile = vp9_ ? vp9Profile(extraData) : cdm::kH264ProfileHigh;
    config.format = cdm::kUnknownVideoFormat;
    config.coded_size = {width, height};
    config.extra_data = extraData_.empty() ? nullptr : extraData_.data();
    config.extra_data_size = static_cast<uint32_t>(extraData_.size());
    const cdm::Status status = adapterClient_->adapter().InitializeVideoDecoder(config);
    logging::out("Decoder Init Status: ", static_cast<uint32_t>(status), " Width: ", width,
                 " Height: ", height);
    initialized_ = status == cdm::kSuccess;
    return initialized_;
}

void WidevineVideoDecoder::deinit() {
    if (!initialized_) {
        logging::out("Decoder is not initialized, no need to deinit!");
        return;
    }
    logging::out("Going to deinitialize decoder!");
    adapterClient_->adapter().DeinitializeDecoder(cdm::kStreamTypeVideo);
    initialized_ = false;
    logging::out("Video Decoder deinitialized");
}

const media::CdmAdapter& WidevineVideoDecoder::adapter() const {
    return adapterClient_->adapter();
}

cdm::Status WidevineVideoDecoder::decode(const EncryptedSample& sample) {
    if (vp9_) {
        // No data at all would read as the end of the stream.
        if (sample.size() == 0) {
            return cdm::kDecodeError;
        }
        const std::vector<cdm::SubsampleEntry>* runs = sample.subsamples();
        if (runs == nullptr) {
            return cdm::kDecryptError;
        }
        return submit(sample.data(), sample.size(), sample, *runs);
    }
    bool keyframeSeen = false;
    if (!convertAvccToAnnexB(sample.data(), sample.size(), keyframeSeen)) {
        logging::out("Can't convert avcc to annexb");
        return cdm::kDecodeError;
    }
    const std::vector<cdm::SubsampleEntry>* runs = sample.subsamples();
    if (runs == nullptr) {
        return cdm::kDecryptError;
    }

    // The CDM reads this copy, which has room for the parameter sets.
    Bytes frame;
    const bool withParameterSets = keyframeSeen && !extraData_.empty();
    frame.reserve(sample.size() + (withParameterSets ? extraData_.size() : 0));
    if (withParameterSets) {
        frame.insert(frame.end(), extraData_.begin(), extraData_.end());
    }
    frame.insert(frame.end(), sample.data(), sample.data() + sample.size());

    // The inserted parameter sets count as clear bytes of the first run. The
    // runs cover at most the frame, which fits its region, so the sum stays
    // far below 2^32.
    std::vector<cdm::SubsampleEntry> subsamples = *runs;
    if (withParameterSets) {
        subsamples.front().clear_bytes += static_cast<uint32_t>(extraData_.size());
    }
    return submit(frame.data(), static_cast<uint32_t>(frame.size()), sample, subsamples);
}

cdm::Status WidevineVideoDecoder::submit(const uint8_t* data,
                                         uint32_t size,
                                         const EncryptedSample& sample,
                                         const std::vector<cdm::SubsampleEntry>& subsamples) {
    cdm::InputBuffer_2 input{};
    input.data = data;
    input.data_size = size;
    static const Bytes kNoKeyId;
    sample.describe(input, decrypter_ != nullptr ? decrypter_->defaultKeyId() : kNoKeyId);
    input.subsamples = subsamples.data();
    input.num_subsamples = static_cast<uint32_t>(subsamples.size());
    input.timestamp = ticksToMicroseconds(sample.pts());

    const cdm::Status status = adapterClient_->adapter().DecryptAndDecodeFrame(input, &frame_);
    frameReady_ = status == cdm::kSuccess;
    return status;
}

SableVideoFrame* WidevineVideoDecoder::takeFrame() {
    if (!frameReady_) {
        return nullptr;
    }
    frameReady_ = false;
    return &frame_;
}

cdm::Status WidevineVideoDecoder::drainFrame(SableVideoFrame& frame) {
    // An empty input is the end-of-stream signal: the CDM answers with a picture it still holds.
    // End of stream: no data. The scheme stays the one every input had
    // before samples could name theirs.
    cdm::InputBuffer_2 input{};
    input.encryption_scheme = cdm::EncryptionScheme::kCenc;
    const cdm::Status status = adapterClient_->adapter().DecryptAndDecodeFrame(input, &frame);
    if (status == cdm::kSuccess && frame.FrameBuffer() == nullptr) {
        return cdm::kNeedMoreData;
    }
    return status;
}

bool WidevineVideoDecoder::reset() {
    SableVideoFrame scratch;
    while (drainFrame(scratch) == cdm::kSuccess) {
    }
    frameReady_ = false;
    return true;
}
