#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "cdm/CdmConfig.h"
#include "daemon/WidevineDaemon.h"
#include "protocol/Bytes.h"
#include "protocol/Message.h"

// A WidevineDaemon serving in a thread of the benchmark process, with a
// socket path and region names of its own, and the client connected to it:
// the whole socket and shared-memory path without a mount namespace.
class InProcessDaemon {
public:
    explicit InProcessDaemon(const std::string& cdmLibrary, const media::CdmConfig& cdmConfig = {});
    ~InProcessDaemon();
    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;

    // True once connected with both input regions mapped.
    bool connected() const { return videoInput_ != nullptr && audioBuffer_ != nullptr; }
    uint8_t* videoInput() const { return videoInput_; }
    uint8_t* audioBuffer() const { return audioBuffer_; }

    // Sends one encoded request and waits for its reply.
    Bytes roundTrip(const Bytes& request);
    // For requests that are never answered.
    void send(const Bytes& request);

    // False when `message` does not answer request `id` or is malformed.
    template <typename Reply>
    static bool decodeReply(const Bytes& message, uint16_t id, Reply& reply) {
        wire::ByteReader reader(message.data(), message.size());
        return wire::decodeReplyId(reader) == id && reply.decode(reader);
    }
    // Encodes, sends and decodes in one go; false when any step fails.
    template <typename Request, typename Reply>
    bool call(uint16_t id, const Request& request, Reply& reply) {
        const std::optional<Bytes> message = wire::encodeRequest(id, request);
        return message && decodeReply(roundTrip(*message), id, reply);
    }
    // For requests that are never answered; false when it does not encode.
    template <typename Request>
    bool post(uint16_t id, const Request& request) {
        const std::optional<Bytes> message = wire::encodeRequest(id, request);
        if (message) {
            send(*message);
        }
        return message.has_value();
    }

    // Says Hello; License is answered from then on.
    bool hello();
    // InitCdm, InitDecrypter and License for one key of the development CDM;
    // true when CheckKeys then finds the key usable.
    bool openDecrypter(const Bytes& keyId, const Bytes& key);

private:
    bool connect();

    WidevineDaemon::Settings settings_;
    std::thread daemon_;
    int fd_ = -1;
    uint8_t* videoInput_ = nullptr;
    uint8_t* audioBuffer_ = nullptr;
    bool saidHello_ = false;
};
