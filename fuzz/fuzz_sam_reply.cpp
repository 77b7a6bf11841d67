// A SAM bridge's bytes, as the interfaces read them: split into lines by the line reader (a
// line feed ends one, an over-long one ends the exchange) and each line parsed as a reply.
// Every outcome is a value: a line within its bound and without trailing carriage returns,
// then a reply with its two words, or a protocol error naming the line.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "std/src/interfaces/i2p/sam.hpp"

using fuzz::check;
using vorlane_std::interfaces::kSamMaxLine;
using vorlane_std::interfaces::parse_sam_reply;
using vorlane_std::interfaces::SamError;
using vorlane_std::interfaces::SamLineReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SamLineReader reader;
    std::size_t line_bytes = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto step = reader.push(data[i]);
        if (step == SamLineReader::Step::TooLong) {
            check(line_bytes == kSamMaxLine && data[i] != '\n');
            return 0;
        }
        if (step == SamLineReader::Step::More) {
            ++line_bytes;
            continue;
        }
        const std::string line = reader.take_line();
        // Each invalid byte may grow to the three bytes of U+FFFD.
        check(line.size() <= 3 * line_bytes);
        check(line.empty() || line.back() != '\r');
        line_bytes = 0;
        auto reply = parse_sam_reply(line);
        if (reply) {
            check(!reply->topic.empty() && !reply->action.empty());
            check(reply->is_ok() == (reply->result_text() == "OK"));
            for (const auto& [key, value] : reply->fields)
                check(key.find(' ') == std::string::npos && value.find(' ') == std::string::npos);
        } else {
            check(reply.error().kind == SamError::Kind::Protocol);
            const std::string& m = reply.error().message;
            check(m == "empty SAM reply: " + line || m == "SAM reply missing action: " + line);
        }
    }
    return 0;
}
