// Wallet-interface lines of the largest size that a hostile client or node sends: each holds one
// value past what its place may hold, then as much more of the same as fits, so that a reader that
// does not stop at the first value too many would hold it all. With the error a reader must give,
// which names where that value began.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wallet_interface/client.hpp"
#include "wallet_interface/messages.hpp"

namespace vorlen::test_support {

struct HostileLine {
    std::string name;
    std::string line;   // without its line feed
    std::string error;  // what reading it gives
};

// `head`, then `element` `count` times (comma-separated after `first_separator`, a comma or
// nothing), then `tail`, filling up to `size` bytes when `count` is 0. `column` gets the column
// of element number `index` (0-based).
inline std::string repeated(std::string_view head, std::string_view element, std::size_t index,
                            std::size_t& column, std::string_view tail, std::size_t size,
                            std::size_t count = 0) {
    std::string line(head);
    for (std::size_t i = 0;
         count != 0 ? i < count : line.size() + element.size() + 1 + tail.size() < size; ++i) {
        if (i > 0) line += ',';
        if (i == index) column = line.size() + 1;
        line += element;
    }
    line += tail;
    return line;
}

inline std::string zeros(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// Requests of 4 MiB at most, each with its first value past a cap.
inline std::vector<HostileLine> hostile_requests() {
    using wi::kRequestLineLimit;
    const std::size_t size = kRequestLineLimit;
    const std::string tx = R"({"method":"submit_tx","tx":{)";
    const std::string input =
        R"({"ring":[],"key_image":)" + zeros(32) + R"(,"pseudo_out":)" + zeros(32) + "}";
    const std::string output = R"({"key":)" + zeros(32) + R"(,"commitment":)" + zeros(32) +
                               R"(,"enc_amount":)" + zeros(8) + "}";
    const std::string signature = R"({"c0":)" + zeros(32) + R"(,"s":[],"d":)" + zeros(32) + "}";
    std::vector<HostileLine> lines;
    std::size_t at = 0;
    const auto add = [&](std::string name, std::string line, std::string error) {
        lines.push_back({std::move(name), std::move(line), fmt::format(fmt::runtime(error), at)});
    };
    std::string line = repeated(tx + R"("inputs":[{"ring":[)", "7", 16, at, "]}]}}", size);
    add("a ring of 17 and more", line, "too many ring members: more than 16 at line 1 column {}");
    line = repeated(tx + R"("inputs":[)", input, 16, at, "]}}", size);
    add("17 inputs and more", line, "too many inputs: more than 16 at line 1 column {}");
    line = repeated(tx + R"("outputs":[)", output, 2, at, "]}}", size);
    add("3 outputs and more", line, "too many outputs: more than 2 at line 1 column {}");
    line = repeated(tx + R"("signatures":[)", signature, 16, at, "]}}", size);
    add("17 signatures and more", line, "too many signatures: more than 16 at line 1 column {}");
    line = repeated(tx + R"("signatures":[{"c0":)" + zeros(32) + R"(,"s":[)", zeros(32), 16, at,
                    "]}]}}", size);
    add("17 ring responses and more", line,
        "too many ring responses: more than 16 at line 1 column {}");
    line = repeated(tx + R"("range_proof":[)", "255", 736, at, "]}}", size);
    add("737 range proof bytes and more", line,
        "too many range proof bytes: more than 736 at line 1 column {}");
    at = 22;
    add("a string of 4097 bytes and more",
        R"({"method":"info","x":")" + std::string(size - 24, 'a') + "\"}",
        "string too long: more than 4096 bytes at line 1 column {}");
    at = 18;
    add("a key of 4097 bytes and more",
        R"({"method":"info",")" + std::string(size - 22, 'k') + "\":0}",
        "string too long: more than 4096 bytes at line 1 column {}");
    at = 11;
    add("a method of 4097 bytes and more", R"({"method":")" + std::string(size - 13, 'm') + "\"}",
        "string too long: more than 4096 bytes at line 1 column {}");
    at = 26;
    add("a proof of 4097 bytes and more",
        R"({"method":"info","proof":")" + std::string(size - 28, 'f') + "\"}",
        "string too long: more than 4096 bytes at line 1 column {}");
    at = 27;
    add("a number of 41 digits and more",
        R"({"method":"info","x":[1,2,1)" + std::string(size - 29, '0') + "]}",
        "number too long: more than 40 characters at line 1 column {}");
    at = 22 + 63;
    add("arrays 65 deep",
        R"({"method":"info","x":)" + std::string(65, '[') + std::string(65, ']') + "}",
        "syntax error: nested deeper than 64 levels at line 1 column {}");
    return lines;
}

}  // namespace vorlen::test_support
