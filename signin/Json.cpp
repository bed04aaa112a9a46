/*
 * Reads selected values out of JSON text without building a tree, and prepares text for writing
 * JSON. Reading works by byte positions: JsonFindValue walks the top-level object, JsonSkipValue
 * steps over what is not wanted, and the getters interpret the bytes at the position found.
 * Strings go through JsonParseString even when they are skipped, so quotes and brackets inside
 * them cannot mislead the walk. The writing side wipes its output buffer first and sizes it before
 * filling it, because the text may be secret.
 */
#include "Json.h"

#include <algorithm>

#include <windows.h>

#include "SecureWipe.h"

namespace {

constexpr char kQuote = '"';
constexpr char kBackslash = '\\';

bool IsJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A bare token is a number, true, false or null. It has no closing mark of its own, so the next
// separator, bracket or whitespace ends it.
bool EndsBareToken(char c) {
    return c == ',' || c == '}' || c == ']' || IsJsonWhitespace(c);
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at pos; false when fewer remain or one is not a digit.
bool ReadHex4(std::string_view json, size_t pos, unsigned& value) {
    // pos must not exceed the size, or the unsigned subtraction would wrap to a huge number. Both
    // callers ensure that.
    if (json.size() - pos < 4) return false;
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = HexDigitValue(json[pos + i]);
        if (digit < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and
        // ends at 233, which is 0xE9.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

bool IsHighSurrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(unsigned cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Picks one to four bytes by size of the code point: U+00E9 becomes C3 A9 and U+20AC becomes E2 82
// AC. A lone surrogate takes the three-byte branch, so U+D800 becomes ED A0 80.
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// pos stands just after "\u". Reads the code point, joining a following
// "\uXXXX" low surrogate to a high one; a lone surrogate stands as it is.
bool DecodeUnicodeEscape(std::string_view json, size_t& pos, unsigned& cp) {
    if (!ReadHex4(json, pos, cp)) return false;
    pos += 4;
    if (!IsHighSurrogate(cp)) return true;
    unsigned low = 0;
    const bool lowFollows = json.size() - pos >= 6 && json[pos] == kBackslash &&
                            json[pos + 1] == 'u' && ReadHex4(json, pos + 2, low) &&
                            IsLowSurrogate(low);
    if (lowFollows) {
        // Each surrogate carries ten bits. D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
        // 0x1F600.
        cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
        pos += 6;
    }
    return true;
}

// One escape; pos stands on the byte after the backslash, which exists.
bool DecodeEscape(std::string_view json, size_t& pos, std::string& out) {
    const char escape = json[pos++];
    switch (escape) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': {
        unsigned cp = 0;
        if (!DecodeUnicodeEscape(json, pos, cp)) return false;
        AppendUtf8(out, cp);
        return true;
    }
    // An escape JSON does not define makes the whole string fail.
    default: return false;
    }
}

// Bracket depth walk for '[' and '{' alike; strings inside are skipped whole.
size_t SkipBracketed(std::string_view json, size_t pos) {
    // Callers start on an opening bracket, so depth is 1 before any closing one is met. For
    // {"a":[1,2]} it goes 1, 2, 1, 0, and the position after the last brace is returned.
    size_t depth = 0;
    std::string scratch;
    while (pos < json.size()) {
        const char c = json[pos];
        if (c == kQuote) {
            if (!JsonParseString(json, pos, scratch)) return kJsonNpos;
            // The parse already moved pos past the closing quote; falling through to the increment
            // below would miss a byte, possibly a bracket.
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
            if (depth == 0) return pos + 1;
        }
        ++pos;
    }
    return kJsonNpos;
}

size_t SkipBareToken(std::string_view json, size_t pos) {
    size_t end = pos;
    while (end < json.size() && !EndsBareToken(json[end])) ++end;
    // An empty token counts as a failure, as in {"a":}. A successful skip therefore always moves
    // forward, which keeps the loops that call it from standing still.
    return end == pos ? kJsonNpos : end;
}

// pos may equal the size, which leaves nothing to compare and gives false for a non-empty prefix,
// but it must not exceed it.
bool StartsWith(std::string_view text, size_t pos, std::string_view prefix) {
    return text.size() - pos >= prefix.size() && text.substr(pos, prefix.size()) == prefix;
}

}  // namespace

size_t JsonSkipWhitespace(std::string_view json, size_t pos) {
    while (pos < json.size() && IsJsonWhitespace(json[pos])) ++pos;
    return pos;
}

// pos is moved past the closing quote on success. After a failure pos and out may be left
// part-way, so callers drop both. Bytes other than quote and backslash are copied unchanged,
// including UTF-8 sequences.
bool JsonParseString(std::string_view json, size_t& pos, std::string& out) {
    out.clear();
    if (pos >= json.size() || json[pos] != kQuote) return false;
    ++pos;
    while (pos < json.size()) {
        const char c = json[pos];
        if (c == kQuote) {
            ++pos;
            return true;
        }
        if (c != kBackslash) {
            out += c;
            ++pos;
            continue;
        }
        // DecodeEscape reads its first byte unchecked, so a backslash at the very end has to be
        // caught here.
        if (pos + 1 >= json.size()) return false;
        ++pos;
        if (!DecodeEscape(json, pos, out)) return false;
    }
    return false;
}

size_t JsonSkipValue(std::string_view json, size_t pos) {
    if (pos >= json.size()) return kJsonNpos;
    const char c = json[pos];
    if (c == kQuote) {
        std::string scratch;
        return JsonParseString(json, pos, scratch) ? pos : kJsonNpos;
    }
    if (c == '[' || c == '{') return SkipBracketed(json, pos);
    return SkipBareToken(json, pos);
}

// Values of other keys are skipped whole, so a nested key of the same name is not found: in
// {"a":{"k":1},"k":2} the key k gives position 17, the 2. With duplicate keys the first one wins.
size_t JsonFindValue(std::string_view json, const char* key) {
    const std::string_view wanted(key);
    size_t pos = JsonSkipWhitespace(json, 0);
    if (pos >= json.size() || json[pos] != '{') return kJsonNpos;
    ++pos;
    std::string name;
    for (;;) {
        pos = JsonSkipWhitespace(json, pos);
        if (pos >= json.size() || json[pos] == '}') return kJsonNpos;
        if (json[pos] == ',') {
            ++pos;
            continue;
        }
        if (!JsonParseString(json, pos, name)) return kJsonNpos;
        pos = JsonSkipWhitespace(json, pos);
        if (pos >= json.size() || json[pos] != ':') return kJsonNpos;
        const size_t value = JsonSkipWhitespace(json, pos + 1);
        // The position can equal the text's size when the text ends after the colon, so callers
        // must check before reading there.
        if (name == wanted) return value;
        pos = JsonSkipValue(json, value);
        if (pos == kJsonNpos) return kJsonNpos;
    }
}

// out changes only when true is returned, so a caller can preset a default. A quoted "true" starts
// with a quote and is not taken for a boolean.
bool JsonGetBool(std::string_view json, const char* key, bool& out) {
    const size_t value = JsonFindValue(json, key);
    if (value == kJsonNpos) return false;
    if (StartsWith(json, value, "true")) {
        out = true;
        return true;
    }
    if (StartsWith(json, value, "false")) {
        out = false;
        return true;
    }
    return false;
}

// Each item is a copy of the element's raw JSON text, so an object can be searched with
// JsonFindValue and a string keeps its quotes and escapes. An empty array is a success with no
// items.
bool JsonGetResultsArray(std::string_view json, std::vector<std::string>& items) {
    items.clear();
    const size_t value = JsonFindValue(json, "results");
    if (value >= json.size() || json[value] != '[') return false;
    size_t pos = value + 1;
    for (;;) {
        pos = JsonSkipWhitespace(json, pos);
        if (pos >= json.size()) break;
        if (json[pos] == ']') return true;
        if (json[pos] == ',') {
            ++pos;
            continue;
        }
        const size_t end = JsonSkipValue(json, pos);
        if (end == kJsonNpos || end > json.size()) break;
        items.emplace_back(json.substr(pos, end - pos));
        pos = end;
    }
    // Reached when the text ends before the closing bracket or an element cannot be skipped. The
    // items gathered so far are dropped, so the caller never sees part of a list.
    items.clear();
    return false;
}

namespace {

// Has to agree with the switch in JsonEscapeInto case by case, because the reservation there
// relies on it. The letter a, a quote and byte 0x01 count 1 + 2 + 6 = 9.
size_t EscapedLength(std::string_view text) {
    size_t length = 0;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == 0x22 || byte == 0x5C || byte == 0x08 || byte == 0x09 || byte == 0x0A ||
            byte == 0x0C || byte == 0x0D) {
            length += 2;
        } else {
            length += byte < 0x20 ? 6 : 1;
        }
    }
    return length;
}

}  // namespace

// text must not view out's own characters, since out is wiped before text is read. The surrounding
// quotes are left to the caller.
void JsonEscapeInto(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    seldorn::SecureWipe(out);
    // Room for the whole result up front: the text may be a PIN, and a buffer
    // the result grew out of would be released holding part of it.
    out.reserve(std::max(text.size() + 8, EscapedLength(text)));
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the test for
        // control bytes and be escaped by mistake.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
}

// The result is the caller's to wipe if the text was secret.
std::string JsonEscape(std::string_view text) {
    std::string out;
    JsonEscapeInto(text, out);
    return out;
}

// s must not view out, which is wiped first. The length is passed explicitly, so s needs no
// terminator and an embedded NUL is converted like any other character. Unpaired surrogates become
// U+FFFD.
void Utf16ToUtf8Into(std::wstring_view s, std::string& out) {
    seldorn::SecureWipe(out);
    if (s.empty()) return;
    const int length = static_cast<int>(s.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, s.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return;
    // The measured size is allocated in one go, so no smaller buffer holding part of the text is
    // left behind by growth.
    out.assign(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), length, &out[0], needed, nullptr, nullptr);
}

std::string Utf16ToUtf8(std::wstring_view s) {
    std::string out;
    Utf16ToUtf8Into(s, out);
    return out;
}

// Counts differ between the encodings, hence the measuring call: U+1F600 is 4 bytes in and 2
// UTF-16 units out. An empty result can mean empty input or a failed conversion.
std::wstring Utf8ToUtf16(std::string_view s) {
    if (s.empty()) return {};
    const int length = static_cast<int>(s.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, s.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring out(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), length, &out[0], needed);
    return out;
}
