#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "protocol/Bytes.h"
#include "protocol/Protocol.h"

// A message's fields in their wire order, read or written in one statement:
//
//   return writeFields(writer, defaultKid, pssh);
//   return readFields(reader, tagged(Field::kDefaultKid, defaultKid), tagged(Field::kPssh, pssh));
//
// Integers are big-endian of their own width; Bytes is a bytes16.
namespace wire {

template <typename Integer>
using IfUnsigned =
    std::enable_if_t<std::is_integral_v<Integer> && std::is_unsigned_v<Integer>, bool>;

template <typename Integer>
IfUnsigned<Integer> writeField(ByteWriter& writer, Integer value) {
    if constexpr (sizeof(Integer) == 1) {
        writer.u8(value);
    } else if constexpr (sizeof(Integer) == 2) {
        writer.u16(value);
    } else if constexpr (sizeof(Integer) == 4) {
        writer.u32(value);
    } else {
        static_assert(sizeof(Integer) == 8);
        writer.u64(value);
    }
    return true;
}

template <typename Integer>
IfUnsigned<Integer> readField(ByteReader& reader, Integer& value) {
    if constexpr (sizeof(Integer) == 1) {
        return reader.readU8(value);
    } else if constexpr (sizeof(Integer) == 2) {
        return reader.readU16(value);
    } else if constexpr (sizeof(Integer) == 4) {
        return reader.readU32(value);
    } else {
        static_assert(sizeof(Integer) == 8);
        return reader.readU64(value);
    }
}

inline bool writeField(ByteWriter& writer, const Bytes& value) {
    return writer.bytes16(value);
}

inline bool readField(ByteReader& reader, Bytes& value) {
    return reader.readBytes16(value);
}

// False when one does not fit its encoding; what came before it stays written.
template <typename... Values>
bool writeFields(ByteWriter& writer, const Values&... values) {
    return (writeField(writer, values) && ...);
}

// False when one is missing; the reads stop there.
template <typename... Values>
bool readAll(ByteReader& reader, Values&... values) {
    return (readField(reader, values) && ...);
}

// A field to read, with the name a request gives it when it is missing.
template <typename Field, typename Value>
struct Tagged {
    Field field;
    Value& value;
};

template <typename Field, typename Value>
Tagged<Field, Value> tagged(Field field, Value& value) {
    return {field, value};
}

// The first field that is missing, if any; the reads stop there.
template <typename Field, typename... Values>
std::optional<Field> readFields(ByteReader& reader, Tagged<Field, Values>... fields) {
    std::optional<Field> missing;
    ((readField(reader, fields.value) || (missing = fields.field, false)) && ...);
    return missing;
}

// A status byte, then the value's fields only when it is kStatusOk:
// how replies carry "this, or nothing". writeBody and readBody write or
// read the fields of a present value.
template <typename Value, typename WriteBody>
bool writeOptional(ByteWriter& writer, const std::optional<Value>& value, WriteBody writeBody) {
    writer.u8(value ? kStatusOk : kStatusFailed);
    return !value || writeBody(*value);
}

template <typename Value, typename ReadBody>
bool readOptional(ByteReader& reader, std::optional<Value>& value, ReadBody readBody) {
    uint8_t status;
    if (!reader.readU8(status)) {
        return false;
    }
    value.reset();
    if (status != kStatusOk) {
        return true;
    }
    Value read{};
    if (!readBody(read)) {
        return false;
    }
    value = std::move(read);
    return true;
}

}  // namespace wire
