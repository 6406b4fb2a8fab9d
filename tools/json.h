// SPDX-License-Identifier: MIT
/*
 * json — a minimal JSON writer for the tool's --json output.
 *
 * Contract: calls must nest properly (object/array opened and closed in
 * order, key() before each member value inside an object); commas are
 * placed automatically. Strings are byte strings: bytes 0x20..0x7E other
 * than '"' and '\' are copied, every other byte is written as \u00XX, so the
 * output is ASCII and each code point stands for one byte.
 */
#ifndef NVVARS_TOOLS_JSON_H
#define NVVARS_TOOLS_JSON_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nvvars::tool {

class Json {
  public:
    Json &beginObject() { return open('{'); }
    Json &endObject() { return close('}'); }
    Json &beginArray() { return open('['); }
    Json &endArray() { return close(']'); }

    Json &key(std::string_view k)
    {
        separate();
        quote(k);
        out_ += ':';
        afterKey_ = true;
        return *this;
    }

    Json &value(std::string_view s)
    {
        separate();
        quote(s);
        return *this;
    }
    Json &value(const char *s) { return value(std::string_view(s)); }
    Json &value(bool b)
    {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    Json &value(uint64_t v)
    {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    Json &value(uint32_t v) { return value(static_cast<uint64_t>(v)); }
    Json &value(int v)
    {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    Json &null()
    {
        separate();
        out_ += "null";
        return *this;
    }

    template <typename T> Json &member(std::string_view k, const T &v) { return key(k).value(v); }

    const std::string &str() const { return out_; }

  private:
    Json &open(char c)
    {
        separate();
        out_ += c;
        first_.push_back(true);
        return *this;
    }
    Json &close(char c)
    {
        out_ += c;
        first_.pop_back();
        return *this;
    }
    void separate()
    {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) {
                out_ += ',';
            }
            first_.back() = false;
        }
    }
    void quote(std::string_view s)
    {
        out_ += '"';
        for (char ch : s) {
            const auto b = static_cast<unsigned char>(ch);
            if (b == '"' || b == '\\') {
                out_ += '\\';
                out_ += ch;
            } else if (b >= 0x20u && b < 0x7Fu) {
                out_ += ch;
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", b);
                out_ += buf;
            }
        }
        out_ += '"';
    }

    std::string out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_JSON_H */
