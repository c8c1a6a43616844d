// The availability probe's link to the key guard: a plain socket, the handshake and one
// call, each bounded in time. The probe asks nothing else of the guard.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/linux/guard_client/availability_call.h"
#include "platform/linux/guard_client/guard_link.h"
#include "platform/linux/shared/guard_protocol.h"

namespace quorlen {
namespace {

using Clock = std::chrono::steady_clock;

// As long as the program's own link waits for the guard to connect and to answer.
constexpr auto kPatience = std::chrono::seconds(5);
constexpr std::uint32_t kSerial = 1;
// The handshake's answer is one short line; the guard sends nothing before the reply.
constexpr std::size_t kLongestLine = 256;
constexpr int kMessagesRead = 4;

class ProbeLink final : public GuardLink {
  public:
    explicit ProbeLink(int socket) : socket_(socket) {}
    ~ProbeLink() override {
        if (socket_ >= 0) ::close(socket_);
    }
    ProbeLink(const ProbeLink&) = delete;
    ProbeLink& operator=(const ProbeLink&) = delete;

    // The probe asks only whether the guard is available.
    Status seal(std::string_view, std::string_view, const SecretBytes&,
                std::vector<std::uint8_t>& sealed) override {
        sealed.clear();
        return status::notAvailable;
    }
    Status open(std::string_view, std::string_view, std::span<const std::uint8_t>, AnswerWait&,
                SecretBytes&) override {
        return status::notAvailable;
    }
    void authorizeDelete(std::string_view, std::string_view,
                         std::function<void(Status)> done) override {
        done(status::notAvailable);
    }
    void setSealedBytesReader(SealedBytesReader) override {}
    bool reachable() const override { return socket_ >= 0; }

    bool available() override {
        if (socket_ < 0) return false;
        deadline_ = Clock::now() + kPatience;
        // EXTERNAL names the user the kernel already told the guard, in hexadecimal digits.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hello("\0AUTH EXTERNAL ", 15);
        for (const char digit : std::to_string(::getuid())) {
            const auto byte = static_cast<unsigned char>(digit);
            hello += kDigits[byte >> 4];
            hello += kDigits[byte & 0xF];
        }
        hello += "\r\n";
        std::string answer;
        if (!send(hello) || !readLine(answer) || answer.rfind("OK ", 0) != 0) return false;
        const std::vector<std::uint8_t> call = probe::availableCall(kSerial);
        if (!send("BEGIN\r\n" + std::string(call.begin(), call.end()))) return false;
        for (int i = 0; i < kMessagesRead; ++i) {
            std::array<std::uint8_t, 16> header{};
            if (!read(header)) return false;
            const std::size_t length = probe::messageLength(header);
            if (length < header.size()) return false;
            std::vector<std::uint8_t> message(length);
            std::copy(header.begin(), header.end(), message.begin());
            if (!read(std::span(message).subspan(header.size()))) return false;
            switch (probe::answerTo(kSerial, message)) {
                case probe::Answer::yes:
                    return true;
                case probe::Answer::unrelated:
                    continue;
                case probe::Answer::no:
                case probe::Answer::refused:
                case probe::Answer::malformed:
                    return false;
            }
        }
        return false;
    }

  private:
    // Waits for `events` until the deadline; false once it has passed.
    bool ready(short events) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        struct pollfd one {
            socket_, events, 0
        };
        return ::poll(&one, 1, static_cast<int>(left.count())) == 1;
    }

    bool send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!ready(POLLOUT)) return false;
            const ssize_t n =
                ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Fills `into` whole from what was read ahead and the socket.
    bool read(std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
            if (ahead_.empty()) {
                if (!ready(POLLIN)) return false;
                std::array<std::uint8_t, 512> chunk{};
                const ssize_t n = ::recv(socket_, chunk.data(), chunk.size(), 0);
                if (n <= 0) return false;
                ahead_.assign(chunk.begin(), chunk.begin() + n);
            }
            const std::size_t take = std::min(ahead_.size(), into.size() - done);
            std::copy_n(ahead_.begin(), take, into.begin() + static_cast<std::ptrdiff_t>(done));
            ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(take));
            done += take;
        }
        return true;
    }

    // One handshake line, without its "\r\n".
    bool readLine(std::string& line) {
        std::array<std::uint8_t, 1> byte{};
        while (line.size() < kLongestLine && read(byte)) {
            line += static_cast<char>(byte[0]);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
                line.resize(line.size() - 2);
                return true;
            }
        }
        return false;
    }

    int socket_;
    Clock::time_point deadline_;
    std::vector<std::uint8_t> ahead_;
};

}  // namespace

std::unique_ptr<KeyServiceLink> connectKeyServiceForProbe() {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return std::make_unique<ProbeLink>(-1);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string_view path = guard::kSocketPath;
    std::copy(path.begin(), path.end(), address.sun_path);
    // A guard whose queue is full must not hold the probe for long: the connect waits at most
    // this long.
    const struct timeval patience { std::chrono::seconds(kPatience).count(), 0 };
    struct ucred server {};
    socklen_t length = sizeof server;
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0 ||
        ::connect(socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) !=
            0 ||
        ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || server.uid != 0) {
        // No guard, or something other than root listening where the guard should.
        ::close(socket);
        return std::make_unique<ProbeLink>(-1);
    }
    return std::make_unique<ProbeLink>(socket);
}

}  // namespace quorlen
