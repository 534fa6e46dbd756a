// The client library's reading of replies: each reply type's decode, as
// ClientConnection applies it after the request id. The first byte picks the
// type; the rest is the reply, request id first. A reply that decodes must
// encode again, and that encoding must decode to the same encoding.

#include <cstdlib>

#include "protocol/CheckKeys.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/FrameReply.h"
#include "protocol/Hello.h"
#include "protocol/InitDecrypter.h"
#include "protocol/KeyStatus.h"
#include "protocol/Message.h"
#include "protocol/NextMessage.h"

namespace {

template <typename Reply>
std::optional<Bytes> reencode(const uint8_t* data, size_t size) {
    wire::ByteReader reader(data, size);
    Reply reply;
    const std::optional<uint16_t> id = wire::decodeReplyId(reader);
    if (!id || !reply.decode(reader)) {
        return std::nullopt;
    }
    return wire::encodeReply(*id, reply);
}

template <typename Reply>
void decode(const uint8_t* data, size_t size) {
    const std::optional<Bytes> once = reencode<Reply>(data, size);
    if (!once) {
        return;
    }
    const std::optional<Bytes> twice = reencode<Reply>(once->data(), once->size());
    if (!twice || *twice != *once) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t kind = data[0] % 9;
    ++data;
    --size;
    switch (kind) {
        case 0:
            decode<wire::FrameReply>(data, size);
            break;
        case 1:
            decode<wire::DecryptSampleReply>(data, size);
            break;
        case 2:
            decode<wire::DecryptRawDataReply>(data, size);
            break;
        case 3:
            decode<wire::CheckKeysReply>(data, size);
            break;
        case 4:
            decode<wire::InitDecrypterReply>(data, size);
            break;
        case 5:
            decode<wire::HelloReply>(data, size);
            break;
        case 6:
            decode<wire::NextMessageReply>(data, size);
            break;
        case 7:
            decode<wire::KeyStatusReply>(data, size);
            break;
        default:
            decode<wire::StatusReply>(data, size);
            break;
    }
    return 0;
}
