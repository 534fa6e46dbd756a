#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Bytes.h"
#include "video/SableVideoFrame.h"

class WidevineAdapterClient;
class WidevineDecrypter;

// The CDM's H.264 decoder, bound to one decrypter whose default key id keys
// every frame. Frames come in from the video input region; the CDM writes the
// pictures into the video output region.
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

    // Converts the frame in place to start-code form, then decrypts and decodes
    // it; a picture that comes out is handed out by takeFrame.
    void decode(uint8_t* data,
                uint32_t size,
                int64_t pts,
                const Bytes& iv,
                uint16_t subsampleCount,
                const std::vector<uint32_t>& clearBytes,
                const std::vector<uint32_t>& cryptoBytes);
    // The picture of the last decode, at most once.
    SableVideoFrame* takeFrame();
    // Asks the CDM for a picture it still holds at the end of a stream.
    bool drainFrame(SableVideoFrame& frame);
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
