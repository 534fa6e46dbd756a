#pragma once

#include <cstdint>
#include <memory>

#include "decrypt/EncryptedSample.h"
#include "protocol/Bytes.h"
#include "video/SableVideoFrame.h"

class WidevineAdapterClient;
class WidevineDecrypter;
namespace media {
class CdmAdapter;
}  // namespace media

// The CDM's H.264 decoder, bound to one decrypter whose default key id keys
// every frame that names no key id of its own. Frames come in from the video input region; the CDM
// writes the pictures into the video output region.
class WidevineVideoDecoder {
public:
    // The client outlives the decrypter, and this decoder keeps the client alive.
    WidevineVideoDecoder(std::shared_ptr<WidevineAdapterClient> adapterClient,
                         WidevineDecrypter* decrypter);
    virtual ~WidevineVideoDecoder();
    WidevineVideoDecoder(const WidevineVideoDecoder&) = delete;
    WidevineVideoDecoder& operator=(const WidevineVideoDecoder&) = delete;

    // Configures the CDM's decoder; true when it accepted.
    bool init(int width, int height, const Bytes& extraData, int codec);
    void deinit();
    const media::CdmAdapter& adapter() const;

    // Converts the frame in place to start-code form, then decrypts and decodes
    // it; a picture that comes out is handed out by takeFrame. A frame whose
    // table does not describe it is converted, then dropped. The CDM's
    // answer; a frame that cannot be converted is a decode error, one whose
    // table is refused a decrypt error.
    cdm::Status decode(const EncryptedSample& frame);
    // The picture of the last decode, at most once.
    SableVideoFrame* takeFrame();
    // Asks the CDM for a picture it still holds at the end of a stream:
    // kSuccess with one, kNeedMoreData when none is left.
    cdm::Status drainFrame(SableVideoFrame& frame);
    // Drains and drops every pending picture; the configuration stays.
    bool reset();

private:
    std::shared_ptr<WidevineAdapterClient> adapterClient_;
    WidevineDecrypter* decrypter_;
    bool initialized_ = false;
    // Put in front of key frames, as the CDM got it in the configuration.
    Bytes extraData_;
    SableVideoFrame frame_;
    bool frameReady_ = false;
};
