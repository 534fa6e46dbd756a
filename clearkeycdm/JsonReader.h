#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clearkeycdm/ByteView.h"

// A small JSON reader (RFC 8259) for the Clear Key formats: the W3C key id
// init data and the JSON Web Key set licenses. Builds a tree; numbers are
// kept as their text since no member we read is a number.

struct JsonMember;

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

    Type type = Type::kNull;
    bool boolean = false;
    std::string text;  // a string's decoded UTF-8, or a number's spelling
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    bool isString() const { return type == Type::kString; }
    bool isArray() const { return type == Type::kArray; }
    bool isObject() const { return type == Type::kObject; }

    // The member named `name` of an object, or null.
    const JsonValue* member(std::string_view name) const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Nesting beyond this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxJsonDepth = 16;

// One complete document: whitespace around it is allowed, anything else after
// it is not. Objects with two members of the same name are refused, since
// which one counts would be a guess.
std::optional<JsonValue> parseJson(ByteView input);
