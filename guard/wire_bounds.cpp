/*
 * Speaks the server side of the D-Bus authentication handshake, then follows message boundaries,
 * both fed raw bytes as they arrive. take cuts the stream into CRLF lines after the leading nul
 * byte; answer moves step_ through auth, data and begin, passing identities to identify, until
 * state_ becomes finished at BEGIN or failed. The bytes after BEGIN stay in rest_, the start of
 * the stream MessageFraming::follow counts through: it fills a 16-byte header, asks
 * declaredMessageBytes for the length and skips the body without keeping it.
 */
#include "guard/wire_bounds.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/linux/shared/guard_protocol.h"

namespace quorlen::guard {
namespace {

constexpr std::string_view kRejected = "REJECTED EXTERNAL\r\n";
constexpr std::string_view kError = "ERROR\r\n";

// The text that `hex` spells, or nothing for text that is not an even run of hex digits.
std::optional<std::string> fromHex(std::string_view hex) {
    // Odd length fails at once, so each pass takes a whole pair; both letter cases count, so "4A"
    // and "4a" both give 74.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (const char c : hex.substr(i, 2)) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        text.push_back(static_cast<char>(value));
    }
    return text;
}

}  // namespace

HandshakeServer::HandshakeServer(uid_t peer, std::string guid, std::size_t maximumBytes)
    : peer_(std::to_string(peer)), guid_(std::move(guid)), maximumBytes_(maximumBytes) {}

// Bytes after the BEGIN line, even in the same chunk, go to rest_ uncounted; each earlier byte
// counts against maximumBytes_, so a peer that never ends a line still fails.
std::string HandshakeServer::take(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t byte : bytes) {
        if (state_ == State::finished) {
            rest_.push_back(byte);
            continue;
        }
        if (state_ == State::failed) break;
        if (++taken_ > maximumBytes_) {
            state_ = State::failed;
            break;
        }
        if (step_ == Step::nulByte) {
            // The credentials byte every client sends first.
            if (byte != 0) state_ = State::failed;
            step_ = Step::auth;
            continue;
        }
        line_.push_back(static_cast<char>(byte));
        // Lines end only at CRLF, which is cut off before answer sees them; answers to several
        // lines in one chunk are joined.
        if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
            line_.resize(line_.size() - 2);
            out += answer(line_);
            line_.clear();
        }
    }
    return out;
}

std::string HandshakeServer::answer(const std::string& line) {
    const std::string_view text(line);
    const std::size_t space = text.find(' ');
    const std::string_view command = text.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : text.substr(space + 1);

    // CANCEL or ERROR restarts at AUTH from any step.
    if (command == "CANCEL" || command == "ERROR") {
        step_ = Step::auth;
        return std::string(kRejected);
    }
    switch (step_) {
        case Step::auth: {
            if (command != "AUTH") break;
            const std::size_t split = argument.find(' ');
            const std::string_view mechanism = argument.substr(0, split);
            if (mechanism != "EXTERNAL") return std::string(kRejected);
            if (split == std::string_view::npos) {
                step_ = Step::data;
                return "DATA\r\n";
            }
            return identify(std::string(argument.substr(split + 1)));
        }
        case Step::data:
            if (command == "DATA") return identify(std::string(argument));
            break;
        case Step::begin:
            // BEGIN with an argument falls through and fails the handshake.
            if (command == "BEGIN" && argument.empty()) {
                state_ = State::finished;
                return {};
            }
            // Descriptors passed to the guard would be descriptors it holds: none are.
            if (command == "NEGOTIATE_UNIX_FD") return "ERROR \"no descriptor passing\"\r\n";
            break;
        case Step::nulByte:
            break;
    }
    // Other commands get ERROR and leave step_ as it was; only a misplaced BEGIN also fails.
    if (command == "BEGIN") state_ = State::failed;
    return std::string(kError);
}

std::string HandshakeServer::identify(const std::string& hex) {
    const std::optional<std::string> identity = fromHex(hex);
    // An empty identity asks for the one the credentials give.
    if (!identity || !(identity->empty() || *identity == peer_)) {
        step_ = Step::auth;
        return std::string(kRejected);
    }
    step_ = Step::begin;
    return "OK " + guid_ + "\r\n";
}

MessageFraming::MessageFraming(std::size_t maximumMessageBytes) : maximum_(maximumMessageBytes) {}

// Failure sticks: the loop and the return both test failed_. A header split across calls completes
// later, as headerBytes_ keeps its count.
bool MessageFraming::follow(std::span<const std::uint8_t> bytes) {
    while (!failed_ && !bytes.empty()) {
        if (remaining_ > 0) {
            // With 100 remaining and 40 arriving, all 40 are skipped and 60 wait for the next
            // call.
            const std::size_t skipped =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            remaining_ -= skipped;
            bytes = bytes.subspan(skipped);
            continue;
        }
        const std::size_t copied = std::min(header_.size() - headerBytes_, bytes.size());
        std::memcpy(header_.data() + headerBytes_, bytes.data(), copied);
        headerBytes_ += copied;
        bytes = bytes.subspan(copied);
        if (headerBytes_ < header_.size()) break;
        headerBytes_ = 0;
        // remaining_ is the declared length less the 16 header bytes already taken; a length
        // declaredMessageBytes cannot give, or one above maximum_, fails before any body arrives.
        const std::optional<std::uint64_t> length = declaredMessageBytes(header_);
        if (!length || *length > maximum_) {
            failed_ = true;
            break;
        }
        remaining_ = *length - header_.size();
    }
    return !failed_;
}

}  // namespace quorlen::guard
