#pragma once
// The small JSON reader and writer of the card-service control pipe. Replies
// are searched in place (no document model); requests are joined from text
// pieces with JsonEscape. Positions are byte offsets into the UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// "Not found" or "malformed" from the position readers.
constexpr size_t kJsonNpos = static_cast<size_t>(-1);

// First position at or after pos that is not space, tab, LF or CR, or the
// text's length; a pos at or past the end comes back unchanged.
size_t JsonSkipWhitespace(std::string_view json, size_t pos);

// Decodes the string that starts with the quote at pos. On true, pos stands
// just after the closing quote. out is emptied first and, on false, keeps
// what was decoded before the fault.
bool JsonParseString(std::string_view json, size_t& pos, std::string& out);

// Position just after the value (string, bracketed value or bare token) that
// starts at pos, or kJsonNpos.
size_t JsonSkipValue(std::string_view json, size_t pos);

// Position of the value of the first top-level member named key, or
// kJsonNpos. The position may equal the text's length.
size_t JsonFindValue(std::string_view json, const char* key);

// True when the member exists and its value text begins with true or false;
// out is set only then.
bool JsonGetBool(std::string_view json, const char* key, bool& out);

// True when the top-level member "results" is an array that could be walked
// to its closing ']'; items then hold each element's raw text. items is
// empty on false.
bool JsonGetResultsArray(std::string_view json, std::vector<std::string>& items);

// The text escaped for use between the quotes of a JSON string (no quotes
// added). Bytes of 0x80 and above pass unchanged.
std::string JsonEscape(std::string_view text);

// CP_UTF8 conversions without the strict flag: invalid input becomes
// U+FFFD; a failed conversion gives an empty result.
std::string Utf16ToUtf8(std::wstring_view s);
std::wstring Utf8ToUtf16(std::string_view s);

// The same, written straight into out (zeroed and emptied first), for
// secrets: a short result lives inside its string object, and returning one
// by value moves it, which leaves a copy of its bytes in the moved-from
// object's stack storage.
void JsonEscapeInto(std::string_view text, std::string& out);
void Utf16ToUtf8Into(std::wstring_view s, std::string& out);
