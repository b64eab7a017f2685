// A small JSON reader for tests that check the host tool's JSON lines: objects, arrays,
// strings (with the common escapes), numbers, true, false and null. Parse returns false on
// any malformed input or trailing bytes.
#ifndef TESTS_SUPPORT_JSON_LITE_H
#define TESTS_SUPPORT_JSON_LITE_H

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zrtest {

// Reads JSON text by recursive descent into a tree in which one node type serves for every kind of
// value. Parse starts a cursor at 0 and passes it by reference through the private helpers, which
// move it past what they accept, while ParseValue calls itself for array items and member values.
// The node's type tells which other field holds its value. The lookups read the finished tree and
// treat a node that is not an object as one without members.
struct Json {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = kNull;
    bool boolean = false;
    double number = 0;
    // Keeps digits that the double cannot: 9007199254740993 stays exact here, while number rounds
    // it to 9007199254740992.
    std::string text;  // a string's value, or a number as written
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;  // in the order written

    bool Has(const std::string& key) const { return Get(key) != nullptr; }
    // Linear search, so the first of several members with the same key wins. The pointer leads
    // into members and is valid only while that vector is unchanged.
    const Json* Get(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
    // Member value helpers for tests; a missing or mistyped member gives the fallback.
    std::string Str(const std::string& key, const std::string& fallback = "") const {
        const Json* j = Get(key);
        return j && j->type == kString ? j->text : fallback;
    }
    // Nothing is converted: a member written as "5" in quotes is a string and gives the fallback.
    double Num(const std::string& key, double fallback = -1e300) const {
        const Json* j = Get(key);
        return j && j->type == kNumber ? j->number : fallback;
    }
    std::vector<std::string> Keys() const {
        std::vector<std::string> k;
        for (const auto& m : members)
            k.push_back(m.first);
        return k;
    }

    // Pass a fresh Json: parsing appends to text, items and members without clearing them. After
    // false, out may hold the part read so far.
    static bool Parse(const std::string& text, Json& out) {
        size_t pos = 0;
        if (!ParseValue(text, pos, out, 0)) return false;
        SkipBlanks(text, pos);
        return pos == text.size();
    }

private:
    static void SkipBlanks(const std::string& s, size_t& p) {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
            ++p;
    }
    // Moves p only on a match, so ParseValue can try one word after another from the same place.
    // compare stops at the end of s, so a cut-off "tru" is merely unequal.
    static bool Literal(const std::string& s, size_t& p, const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(p, n, word) != 0) return false;
        p += n;
        return true;
    }
    static bool ParseString(const std::string& s, size_t& p, std::string& out) {
        if (p >= s.size() || s[p] != '"') return false;
        ++p;
        while (p < s.size() && s[p] != '"') {
            char c = s[p++];
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
            // and would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= s.size()) return false;
            char e = s[p++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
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
                    if (p + 4 > s.size()) return false;
                    out += '?';  // the tool's lines carry no such text; keep the place
                    p += 4;
                    break;
                default:
                    return false;
            }
        }
        // The loop also ends when the text runs out, which means the closing quote is missing.
        if (p >= s.size()) return false;
        ++p;
        return true;
    }
    static bool ParseValue(const std::string& s, size_t& p, Json& out, int depth) {
        // Bounds the recursion and so the stack: the outermost value has depth 0, so 33 nested
        // arrays are read and a 34th is refused.
        if (depth > 32) return false;
        SkipBlanks(s, p);
        if (p >= s.size()) return false;
        char c = s[p];
        if (c == '{') {
            out.type = kObject;
            ++p;
            SkipBlanks(s, p);
            // The empty object is settled before the loop, which demands a key on each pass; that
            // is why {"a":1,} fails.
            if (p < s.size() && s[p] == '}') return ++p, true;
            for (;;) {
                SkipBlanks(s, p);
                std::string key;
                if (!ParseString(s, p, key)) return false;
                SkipBlanks(s, p);
                if (p >= s.size() || s[p] != ':') return false;
                ++p;
                Json value;
                if (!ParseValue(s, p, value, depth + 1)) return false;
                // Duplicate keys are all kept, in order, and Keys lists each of them.
                out.members.emplace_back(key, std::move(value));
                SkipBlanks(s, p);
                if (p < s.size() && s[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < s.size() && s[p] == '}') return ++p, true;
                return false;
            }
        }
        if (c == '[') {
            out.type = kArray;
            ++p;
            SkipBlanks(s, p);
            if (p < s.size() && s[p] == ']') return ++p, true;
            for (;;) {
                Json value;
                if (!ParseValue(s, p, value, depth + 1)) return false;
                out.items.push_back(std::move(value));
                SkipBlanks(s, p);
                if (p < s.size() && s[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < s.size() && s[p] == ']') return ++p, true;
                return false;
            }
        }
        if (c == '"') {
            out.type = kString;
            return ParseString(s, p, out.text);
        }
        // Only the word itself is matched; in "truex" the x is left for the caller, which finds
        // neither a separator nor the end.
        if (Literal(s, p, "true")) return out.type = kBool, out.boolean = true, true;
        if (Literal(s, p, "false")) return out.type = kBool, out.boolean = false, true;
        if (Literal(s, p, "null")) return out.type = kNull, true;
        // Number: -?digits[.digits][e[+-]digits], as JSON writes it.
        size_t start = p;
        if (s[p] == '-') ++p;
        size_t digits = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        // Any character that starts no other value ends up here without digits and fails, as does
        // a lone "-" or the ']' after the comma in [1,].
        if (p == digits) return false;
        if (p < s.size() && s[p] == '.') {
            ++p;
            size_t frac = p;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9')
                ++p;
            if (p == frac) return false;
        }
        if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
            ++p;
            if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
            size_t exp = p;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9')
                ++p;
            if (p == exp) return false;
        }
        out.type = kNumber;
        out.text = s.substr(start, p - start);
        // The scan above has fixed the span, so strtod never meets the hex, inf or nan forms it
        // would also take. 1e999 overflows to infinity, while text keeps it as written.
        out.number = std::strtod(out.text.c_str(), nullptr);
        return true;
    }
};

}  // namespace zrtest

#endif  // TESTS_SUPPORT_JSON_LITE_H
