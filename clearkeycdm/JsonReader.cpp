/*
 * Recursive-descent JSON parsing over a borrowed string_view with a single cursor, pos_.
 * document() parses one value and then allows only whitespace. parseValue dispatches on the first
 * character to the object, array, string, literal or number readers. Each object or array adds one
 * to the nesting depth, and nesting beyond kMaxJsonDepth is refused. Any failure returns false all
 * the way up, so parseJson yields nullopt and never a partly built tree.
 */
#include "clearkeycdm/JsonReader.h"

#include <cstdint>

// Linear search that returns the first match; because the parser refuses duplicate names, a match
// is unique for parsed trees.
const JsonValue* JsonValue::member(std::string_view name) const {
    for (const JsonMember& m : members) {
        if (m.name == name)
            return &m.value;
    }
    return nullptr;
}

namespace {

class Parser {
public:
    // The bytes are viewed as characters without copying, so the input must outlive the parser.
    explicit Parser(ByteView input)
        : text_(reinterpret_cast<const char*>(input.data), input.size) {}

    std::optional<JsonValue> document() {
        JsonValue value;
        skipWhitespace();
        if (!parseValue(value, 0))
            return std::nullopt;
        skipWhitespace();
        // Trailing content is refused: "{} x" parses the object and then fails here.
        if (pos_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Precondition: !atEnd(); every caller checks this first.
    char peek() const { return text_[pos_]; }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool consume(char c) {
        if (atEnd() || peek() != c)
            return false;
        ++pos_;
        return true;
    }

    bool consumeWord(std::string_view word) {
        // substr clamps at the end of the text, so a truncated "tru" compares unequal instead of
        // reading past it.
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // Only containers raise the depth. The top-level object gets depth 1, so 16 nested containers
    // pass and the 17th is refused.
    bool parseValue(JsonValue& value, int depth) {
        if (atEnd())
            return false;
        switch (peek()) {
            case '{':
                return parseObject(value, depth + 1);
            case '[':
                return parseArray(value, depth + 1);
            case '"':
                value.type = JsonValue::Type::kString;
                return parseString(value.text);
            case 't':
                value.type = JsonValue::Type::kBool;
                value.boolean = true;
                // The flag is set before the word is checked; on a mismatch the whole parse fails,
                // so the value is never used.
                return consumeWord("true");
            case 'f':
                value.type = JsonValue::Type::kBool;
                // boolean keeps its default of false.
                return consumeWord("false");
            case 'n':
                value.type = JsonValue::Type::kNull;
                return consumeWord("null");
            // Anything else is tried as a number; parseNumber refuses characters such as '}' or
            // 'x', and a lone '-'.
            default:
                value.type = JsonValue::Type::kNumber;
                return parseNumber(value.text);
        }
    }

    bool parseObject(JsonValue& value, int depth) {
        if (depth > kMaxJsonDepth)
            return false;
        value.type = JsonValue::Type::kObject;
        // parseValue dispatched here on '{', so the skipped character is known.
        ++pos_;  // '{'
        skipWhitespace();
        if (consume('}'))
            return true;
        for (;;) {
            JsonMember member;
            // Member names must be strings; parseString expects the cursor on the opening quote.
            if (atEnd() || peek() != '"' || !parseString(member.name))
                return false;
            // Checked before the value is parsed: {"a":1,"a":2} fails at the second name.
            if (value.member(member.name))
                return false;
            skipWhitespace();
            if (!consume(':'))
                return false;
            skipWhitespace();
            if (!parseValue(member.value, depth))
                return false;
            // The member is stored only after its value fully parsed.
            value.members.push_back(std::move(member));
            skipWhitespace();
            if (consume('}'))
                return true;
            // After a comma the loop requires a quoted name, so a trailing comma as in {"a":1,} is
            // refused.
            if (!consume(','))
                return false;
            skipWhitespace();
        }
    }

    bool parseArray(JsonValue& value, int depth) {
        if (depth > kMaxJsonDepth)
            return false;
        value.type = JsonValue::Type::kArray;
        ++pos_;  // '['
        skipWhitespace();
        if (consume(']'))
            return true;
        for (;;) {
            JsonValue item;
            // A trailing comma fails here too: in [1,] the ']' reaches parseNumber and is refused.
            if (!parseValue(item, depth))
                return false;
            value.items.push_back(std::move(item));
            skipWhitespace();
            if (consume(']'))
                return true;
            if (!consume(','))
                return false;
            skipWhitespace();
        }
    }

    bool parseDigits() {
        const size_t start = pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9')
            ++pos_;
        return pos_ > start;
    }

    bool parseNumber(std::string& out) {
        const size_t start = pos_;
        consume('-');
        // For "012" this takes the '0' and returns "0", leaving '1' unread, and the enclosing
        // array, object or document then fails on it.
        if (consume('0')) {
            // A leading zero stands alone.
        } else if (!parseDigits()) {
            return false;
        }
        // A fraction needs digits: "1." is refused.
        if (consume('.') && !parseDigits())
            return false;
        // The exponent sign is optional; one '+' or '-' is accepted.
        if (consume('e') || consume('E')) {
            if (!consume('+'))
                consume('-');
            if (!parseDigits())
                return false;
        }
        // Keeps the exact spelling, e.g. "-1.5e+3".
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    bool parseHex4(uint32_t& unit) {
        // Four hex digits must remain; pos_ never exceeds the size, so this cannot underflow.
        if (text_.size() - pos_ < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            // Each digit shifts in four bits: "00e9" gives 0xE9.
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendUtf8(std::string& out, uint32_t codePoint) {
        // Standard UTF-8: U+00E9 takes the two-byte branch, 0xE9 >> 6 = 3 gives 0xC3, and 0xE9 &
        // 0x3F = 0x29 gives 0xA9.
        if (codePoint < 0x80) {
            out += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            out += static_cast<char>(0xC0 | (codePoint >> 6));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            out += static_cast<char>(0xE0 | (codePoint >> 12));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (codePoint >> 18));
            out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }

    // \uXXXX, with a surrogate pair combined; a lone surrogate is refused.
    bool parseUnicodeEscape(std::string& out) {
        uint32_t unit = 0;
        if (!parseHex4(unit))
            return false;
        // A low surrogate with no high surrogate before it is refused.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (!consume('\\') || !consume('u') || !parseHex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // E.g. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
        return true;
    }

    bool parseString(std::string& out) {
        // The caller has checked that the cursor is on the quote.
        ++pos_;  // opening quote
        out.clear();
        while (!atEnd()) {
            const char c = text_[pos_++];
            if (c == '"')
                return true;
            // Raw control characters below 0x20 must be escaped, so a literal newline inside a
            // string fails.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd())
                return false;
            const char escape = text_[pos_++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!parseUnicodeEscape(out))
                        return false;
                    break;
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> parseJson(ByteView input) {
    // An invalid view is refused before any parser is built over it.
    if (!input.valid())
        return std::nullopt;
    return Parser(input).document();
}
