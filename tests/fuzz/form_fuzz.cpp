// Fuzzes the form encoding of management API parameters: a parameter dictionary built from
// the input is encoded; every byte outside the kept set must be escaped and decoding the
// escaped text must give back the original. Any broken invariant aborts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/api/FormEncoder.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Reads the input as a little program that builds nested values, so the fuzzer reaches
// dictionaries and arrays inside each other as well as every scalar type.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return done() ? 0 : data_[pos_++]; }
    std::string text() {
        std::size_t n = byte() % 24;
        std::string s;
        while (n-- && !done()) s += static_cast<char>(byte());
        return s;
    }
    qv::Value value(int depth) {
        switch (byte() % 8) {
            case 0:
                return qv::Value();
            case 1:
                return qv::Value(byte() % 2 == 0);
            case 2: {
                std::int64_t v = 0;
                for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
                return qv::Value(v);
            }
            case 3: {
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
                double d;
                static_assert(sizeof d == sizeof bits);
                std::memcpy(&d, &bits, sizeof d);
                return qv::Value(d);
            }
            case 4:
                if (depth < 4) return qv::Value(dict(depth + 1));
                return qv::Value(text());
            case 5:
                if (depth < 4) {
                    qv::Array a;
                    std::size_t n = byte() % 5;
                    while (n-- && !done()) a.push_back(value(depth + 1));
                    return qv::Value(std::move(a));
                }
                return qv::Value(text());
            case 6:
                return qv::Value(qv::Date{static_cast<double>(static_cast<std::int32_t>(
                    (byte() << 24) | (byte() << 16) | (byte() << 8) | byte()))});
            default:
                return qv::Value(text());
        }
    }
    qv::Dict dict(int depth) {
        qv::Dict d;
        std::size_t n = byte() % 6;
        while (n-- && !done()) {
            std::string key = text();
            d[key] = value(depth);
        }
        return d;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool isKept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes formEscape, aborting on anything it could not have written.
std::string unescape(const std::string& escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c == '%') {
            check(i + 2 < escaped.size());
            int hi = hexValue(escaped[i + 1]);
            int lo = hexValue(escaped[i + 2]);
            check(hi >= 0 && lo >= 0);
            char decoded = static_cast<char>((hi << 4) | lo);
            // A byte that may stand as it is is never escaped.
            check(!isKept(decoded));
            out += decoded;
            i += 2;
        } else {
            check(isKept(c));
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader reader(data, size);
    qv::Dict parameters = reader.dict(0);

    auto pairs = qv::api::formPairs(parameters);
    std::string form = qv::api::encodeForm(parameters);

    // The encoded text splits back into exactly the pairs, in order, each side unescaping to
    // what formPairs gave: no key or value can leak a separator.
    std::size_t index = 0;
    std::size_t start = 0;
    if (pairs.empty()) {
        check(form.empty());
        return 0;
    }
    while (start <= form.size()) {
        std::size_t amp = form.find('&', start);
        std::string part =
            form.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        check(index < pairs.size());
        const auto& [key, value] = pairs[index++];
        std::size_t eq = part.find('=');
        if (value) {
            check(eq != std::string::npos);
            check(unescape(part.substr(0, eq)) == key);
            check(unescape(part.substr(eq + 1)) == *value);
        } else {
            check(eq == std::string::npos);
            check(unescape(part) == key);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    check(index == pairs.size());

    // Any byte string survives escaping unchanged.
    std::string raw(reinterpret_cast<const char*>(data), size);
    check(unescape(qv::api::formEscape(raw)) == raw);
    return 0;
}
