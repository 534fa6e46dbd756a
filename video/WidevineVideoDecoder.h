#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decrypt/EncryptedSample.h"
#include "protocol/Bytes.h"
#include "video/SableVideoFrame.h"

class WidevineAdapterClient;
class WidevineDecrypter;
namespace media {
class CdmAdapter;
}  // namespace media

// The CDM's video decoder, H.264 or VP9, bound to one decrypter whose default
// key id keys every frame that names no key id of its own. Frames come in
// from the video input region; the CDM writes the pictures into the video
// output region.
class WidevineVideoDecoder {
public:
    // The client outlives the decrypter, and this decoder keeps the client alive.
    WidevineVideoDecoder(std::shared_ptr<WidevineAdapterClient> adapterClient,
                         WidevineDecrypter* decrypter);
    virtual ~WidevineVideoDecoder();
    WidevineVideoDecoder(const WidevineVideoDecoder&) = delete;
    WidevineVideoDecoder& operator=(const WidevineVideoDecoder&) = delete;

    // Configures the CDM's decoder for a protocol codec value; true when it
    // accepted. VP9 gets the profile of a vpcC record in `extraData`.
    bool init(int width, int height, const Bytes& extraData, int codec);
    void deinit();
    const media::CdmAdapter& adapter() const;

    // H.264: converts the frame in place to start-code form, then decrypts
    // and decodes it; VP9: hands the frame over as it lies in the region. A
    // picture that comes out is handed out by takeFrame. An H.264 frame whose
    // table does not describe it is converted, then dropped. The CDM's
    // answer; a frame that cannot be converted (or an empty VP9 frame) is a
    // decode error, one whose table is refused a decrypt error.
    cdm::Status decode(const EncryptedSample& frame);
    // The picture of the last decode, at most once.
    SableVideoFrame* takeFrame();
    // Asks the CDM for a picture it still holds at the end of a stream:
    // kSuccess with one, kNeedMoreData when none is left.
    cdm::Status drainFrame(SableVideoFrame& frame);
    // Drains and drops every pending picture; the configuration stays.
    bool reset();

private:
    // Decrypts and decodes `size` bytes at `data` as `sample` describes them,
    // walked by `subsamples`.
    cdm::Status submit(const uint8_t* data,
                       uint32_t size,
                       const EncryptedSample& sample,
                       const std::vector<cdm::SubsampleEntry>& subsamples);

    std::shared_ptr<WidevineAdapterClient> adapterClient_;
    WidevineDecrypter* decrypter_;
    bool initialized_ = false;
    bool vp9_ = false;
    // H.264: put in front of key frames, as the CDM got it in the configuration.
    Bytes extraData_;
    SableVideoFrame frame_;
    bool frameReady_ = false;
};
