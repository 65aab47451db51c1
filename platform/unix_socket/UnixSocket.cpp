#include "platform/unix_socket/UnixSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ordax::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// What is left of a time limit that began at `start`, for poll(): -1 without limit.
int remainingMilliseconds(SocketTimeout timeout, SteadyClock::time_point start) {
    if (timeout < SocketTimeout::zero()) {
        return -1;
    }
    auto left = timeout - std::chrono::duration_cast<SocketTimeout>(SteadyClock::now() - start);
    return static_cast<int>(std::max<SocketTimeout::rep>(0, left.count()));
}

// Waits until the socket is ready for `events`, and tells which of them it saw; false on time-out
// or error.
bool waitFor(int socket, short events, SocketTimeout timeout, SteadyClock::time_point start,
             short* seen = nullptr) {
    for (;;) {
        int left = remainingMilliseconds(timeout, start);
        pollfd watched{socket, events, 0};
        int ready = ::poll(&watched, 1, left);
        if (ready > 0) {
            if (seen != nullptr) {
                *seen = watched.revents;
            }
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Moves every byte with `call` (a send or recv that never blocks), waiting for the socket between
// calls; false on an error, the end of the stream or the time limit.
template <class Bytes, class Call>
bool transferAll(Bytes bytes, int socket, short events, SocketTimeout timeout, Call call) {
    const auto start = SteadyClock::now();
    while (!bytes.empty()) {
        ssize_t moved = call(socket, bytes);
        if (moved > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(moved));
        } else if (moved < 0 && errno == EINTR) {
            continue;
        } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket, events, timeout, start)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Builds the document like nlohmann's own DOM parser, but refuses, before anything is allocated
// for them, arrays and maps that nest too deep or announce too many entries (the CBOR reader
// recurses once per level and the DOM parser throws on a count it cannot reserve), and containers
// of indefinite length that grow past the same count.
class BoundedSax {
  public:
    using Json = nlohmann::json;
    BoundedSax(Json& result, CborLimits limits) : dom_(result, false), limits_(limits) {}

    bool null() { return entry() && dom_.null(); }
    bool boolean(bool v) { return entry() && dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return entry() && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return entry() && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return entry() && dom_.number_float(v, s);
    }
    bool string(std::string& v) { return entry() && dom_.string(v); }
    bool binary(Json::binary_t& v) { return entry() && dom_.binary(v); }
    bool start_object(std::size_t n) { return entry() && enter(n, true) && dom_.start_object(n); }
    bool key(std::string& k) { return countEntry() && dom_.key(k); }
    bool end_object() {
        levels_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return entry() && enter(n, false) && dom_.start_array(n); }
    bool end_array() {
        levels_.pop_back();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    struct Level {
        bool isObject = false;
        std::size_t entries = 0;
    };
    // An indefinite length arrives as the largest size_t; its entries are counted as they come.
    bool enter(std::size_t announced, bool isObject) {
        bool indefinite = announced == static_cast<std::size_t>(-1);
        if (levels_.size() >= limits_.maxDepth || (!indefinite && announced > limits_.maxCount)) {
            return false;
        }
        levels_.push_back(Level{isObject, 0});
        return true;
    }
    // A value: one more entry of the array it stands in (a map counts its keys instead).
    bool entry() { return levels_.empty() || levels_.back().isObject || countEntry(); }
    bool countEntry() { return ++levels_.back().entries <= limits_.maxCount; }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    CborLimits limits_;
    std::vector<Level> levels_;
};

}  // namespace

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

int connectUnixSocket(const std::string& path) {
    auto address = addressOf(path);
    if (!address) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // Non-blocking, so that a server whose backlog is full fails the connect at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int listenOnUnixSocket(const std::string& path, unsigned mode, int backlog) {
    auto address = addressOf(path);
    if (!address) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), mode) != 0 || ::listen(fd, backlog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool someoneListensAt(const std::string& path) {
    int probe = connectUnixSocket(path);
    if (probe < 0) {
        return false;
    }
    ::close(probe);
    return true;
}

bool sendAll(int socket, std::span<const std::uint8_t> bytes, SocketTimeout timeout) {
    return transferAll(bytes, socket, POLLOUT, timeout,
                       [](int fd, std::span<const std::uint8_t> rest) {
                           return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                       });
}

bool receiveAll(int socket, std::span<std::uint8_t> bytes, SocketTimeout timeout) {
    // A return of 0 is the end of the stream: a failure like any other here.
    return transferAll(bytes, socket, POLLIN, timeout, [](int fd, std::span<std::uint8_t> rest) {
        return ::recv(fd, rest.data(), rest.size(), MSG_DONTWAIT);
    });
}

bool sealFrame(std::vector<std::uint8_t>& buffer, std::size_t headerAt, std::size_t maxBodyBytes) {
    if (buffer.size() < headerAt + kFrameHeaderBytes) {
        buffer.resize(headerAt);
        return false;
    }
    const std::size_t size = buffer.size() - headerAt - kFrameHeaderBytes;
    if (size > maxBodyBytes || size > 0xFFFF'FFFFu) {
        buffer.resize(headerAt);
        return false;
    }
    const auto length = static_cast<std::uint32_t>(size);
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
        buffer[headerAt + i] =
            static_cast<std::uint8_t>(length >> (8 * (kFrameHeaderBytes - 1 - i)));
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> framed(std::span<const std::uint8_t> body,
                                                std::size_t maxBodyBytes) {
    if (body.size() > maxBodyBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kFrameHeaderBytes + body.size());
    bytes.resize(kFrameHeaderBytes);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (!sealFrame(bytes, 0, maxBodyBytes)) {
        return std::nullopt;
    }
    return bytes;
}

bool sendFrame(int socket, std::span<const std::uint8_t> body, std::size_t maxBodyBytes,
               SocketTimeout timeout) {
    // One send per frame: a separate header would wake the other end twice per message.
    auto bytes = framed(body, maxBodyBytes);
    return bytes && sendAll(socket, *bytes, timeout);
}

std::optional<std::vector<std::uint8_t>> receiveFrame(int socket, std::size_t maxBodyBytes,
                                                      FrameTimeouts timeouts) {
    std::uint8_t header[kFrameHeaderBytes];
    if (!receiveAll(socket, std::span(header, 1), timeouts.idle) ||
        !receiveAll(socket, std::span(header + 1, kFrameHeaderBytes - 1), timeouts.rest)) {
        return std::nullopt;
    }
    // The length comes from the other end: bounded before it sizes a buffer.
    const std::uint32_t length = bigEndian32(header);
    if (length > maxBodyBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> body(length);
    if (!receiveAll(socket, body, timeouts.rest)) {
        return std::nullopt;
    }
    return body;
}

bool FrameAssembler::append(std::span<const std::uint8_t> bytes) {
    if (oversized_) {
        return false;
    }
    // Consumed bytes are dropped before the buffer grows, so it never holds more than one frame
    // and what arrived with it.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (bufferedBytes() >= kFrameHeaderBytes && bigEndian32(buffer_.data()) > maxBodyBytes_) {
        oversized_ = true;
    }
    return !oversized_;
}

bool FrameAssembler::hasFrame() const {
    return !oversized_ && bufferedBytes() >= kFrameHeaderBytes &&
           bufferedBytes() - kFrameHeaderBytes >= bigEndian32(buffer_.data() + consumed_);
}

std::optional<std::span<const std::uint8_t>> FrameAssembler::take() {
    if (oversized_ || bufferedBytes() < kFrameHeaderBytes) {
        return std::nullopt;
    }
    const std::uint8_t* start = buffer_.data() + consumed_;
    const std::uint32_t length = bigEndian32(start);
    if (length > maxBodyBytes_) {
        oversized_ = true;
        return std::nullopt;
    }
    if (bufferedBytes() < kFrameHeaderBytes + length) {
        return std::nullopt;
    }
    consumed_ += kFrameHeaderBytes + length;
    // Dropped bytes are only dropped at the next append, so the view stays whole until then.
    return std::span<const std::uint8_t>(start + kFrameHeaderBytes, length);
}

std::optional<std::vector<std::uint8_t>> FrameAssembler::next() {
    auto body = take();
    if (!body) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(body->begin(), body->end());
}

namespace {

constexpr short kHangUpEvents = POLLRDHUP | POLLHUP | POLLERR;

}  // namespace

bool peerHungUp(int socket) {
    pollfd watched{socket, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (kHangUpEvents | POLLNVAL)) != 0;
}

namespace {

// Receives until the assembler holds a whole frame. When `whilePeerStays`, it also gives up once
// the peer has shut its end, which the wait for its bytes reports at no extra cost.
bool receiveFrameWatching(int socket, FrameAssembler& assembler, SocketTimeout timeout,
                          bool whilePeerStays) {
    const auto start = SteadyClock::now();
    if (whilePeerStays && assembler.hasFrame()) {
        // The frame arrived with an earlier one: the peer may have gone since.
        return !peerHungUp(socket);
    }
    const short events = whilePeerStays ? POLLIN | POLLRDHUP : POLLIN;
    std::uint8_t chunk[16 * 1024];
    while (!assembler.hasFrame()) {
        short seen = 0;
        if (!waitFor(socket, events, timeout, start, &seen)) {
            return false;
        }
        if (whilePeerStays && (seen & kHangUpEvents) != 0) {
            return false;
        }
        ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got <= 0 || !assembler.append(std::span(chunk, static_cast<std::size_t>(got)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool receiveFrameInto(int socket, FrameAssembler& assembler, SocketTimeout timeout) {
    return receiveFrameWatching(socket, assembler, timeout, false);
}

bool receiveFrameWhilePeerStays(int socket, FrameAssembler& assembler, SocketTimeout timeout) {
    return receiveFrameWatching(socket, assembler, timeout, true);
}

CborAppender::CborAppender(std::vector<std::uint8_t>& buffer)
    : buffer_(buffer),
      output_(std::make_shared<nlohmann::detail::output_vector_adapter<std::uint8_t>>(buffer)) {}

void CborAppender::head(std::uint8_t major, std::uint64_t argument) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    int bytes = 0;
    if (argument < 24) {
        buffer_.push_back(static_cast<std::uint8_t>(type | argument));
        return;
    }
    if (argument <= 0xFF) {
        buffer_.push_back(type | 24);
        bytes = 1;
    } else if (argument <= 0xFFFF) {
        buffer_.push_back(type | 25);
        bytes = 2;
    } else if (argument <= 0xFFFF'FFFF) {
        buffer_.push_back(type | 26);
        bytes = 4;
    } else {
        buffer_.push_back(type | 27);
        bytes = 8;
    }
    for (int i = bytes - 1; i >= 0; --i) {
        buffer_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
    }
}

void CborAppender::append(const nlohmann::json& document) {
    // nlohmann's writer turns every map key into a document of its own on the way out; maps and
    // arrays are therefore walked here, and only the values left to it.
    if (document.is_object()) {
        head(5, document.size());
        for (const auto& [key, value] : document.items()) {
            head(3, key.size());
            buffer_.insert(buffer_.end(), key.begin(), key.end());
            append(value);
        }
    } else if (document.is_array()) {
        head(4, document.size());
        for (const auto& value : document) {
            append(value);
        }
    } else {
        nlohmann::detail::binary_writer<nlohmann::json, std::uint8_t>(output_).write_cbor(document);
    }
}

namespace {

// Reads the flat maps of visitFlatCborMap; every length is checked against what is left before
// it is used.
class FlatCborReader {
  public:
    explicit FlatCborReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool atEnd() const { return next_ == bytes_.size(); }

    // The next head: its major type and argument. False at the end, for a reserved or
    // indefinite length, or when the argument's bytes run past the end.
    bool head(std::uint8_t& major, std::uint8_t& info, std::uint64_t& argument) {
        if (next_ >= bytes_.size()) {
            return false;
        }
        const std::uint8_t initial = bytes_[next_++];
        major = initial >> 5;
        info = initial & 0x1F;
        if (info < 24) {
            argument = info;
            return true;
        }
        if (info > 27) {
            return false;
        }
        const std::size_t size = std::size_t{1} << (info - 24);
        if (bytes_.size() - next_ < size) {
            return false;
        }
        argument = 0;
        for (std::size_t i = 0; i < size; ++i) {
            argument = (argument << 8) | bytes_[next_++];
        }
        return true;
    }

    // The next `size` bytes, or nothing when fewer are left.
    std::optional<std::span<const std::uint8_t>> skip(std::uint64_t size) {
        if (bytes_.size() - next_ < size) {
            return std::nullopt;
        }
        auto taken = bytes_.subspan(next_, static_cast<std::size_t>(size));
        next_ += static_cast<std::size_t>(size);
        return taken;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
};

constexpr std::uint64_t kLargestInt64 = 0x7FFF'FFFF'FFFF'FFFFu;

}  // namespace

bool visitFlatCborMap(std::span<const std::uint8_t> bytes, CborLimits limits,
                      CborFieldVisitor visit, void* context) {
    FlatCborReader reader(bytes);
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t count = 0;
    if (!reader.head(major, info, count) || major != 5 || count > limits.maxCount) {
        return false;
    }
    for (std::uint64_t entry = 0; entry < count; ++entry) {
        std::uint64_t size = 0;
        if (!reader.head(major, info, size) || major != 3) {
            return false;
        }
        auto name = reader.skip(size);
        if (!name) {
            return false;
        }
        CborField field;
        field.name = std::string_view(reinterpret_cast<const char*>(name->data()), name->size());
        std::uint64_t argument = 0;
        if (!reader.head(major, info, argument)) {
            return false;
        }
        switch (major) {
            case 0:  // unsigned integer
                if (argument <= kLargestInt64) {
                    field.integer = static_cast<std::int64_t>(argument);
                }
                break;
            case 1:  // negative integer, -1 - argument
                if (argument <= kLargestInt64) {
                    field.integer = -1 - static_cast<std::int64_t>(argument);
                }
                break;
            case 2:  // byte string
                field.bytes = reader.skip(argument);
                if (!field.bytes) {
                    return false;
                }
                break;
            case 3:  // text
                if (!reader.skip(argument)) {
                    return false;
                }
                break;
            case 7:  // false, true, null and the three float sizes; no other simple value
                if (info != 20 && info != 21 && info != 22 && info != 25 && info != 26 &&
                    info != 27) {
                    return false;
                }
                break;
            default:  // arrays, maps and tags
                return false;
        }
        if (!visit(context, field)) {
            return false;
        }
    }
    return reader.atEnd();
}

namespace {

// Walks one document's item heads without recursion and refuses indefinite-length strings:
// the reader recurses once per nested chunk of such a string, so a frame of 0x7F bytes ran it
// out of stack before any limit of ours was asked. None of our writers makes them.
bool hasOnlyDefiniteStrings(std::span<const std::uint8_t> bytes, CborLimits limits) {
    constexpr std::uint64_t kUntilBreak = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> open{1};  // items still to read in each open container
    std::size_t pos = 0;
    while (!open.empty()) {
        if (open.back() == 0) {
            open.pop_back();
            continue;
        }
        if (pos >= bytes.size()) {
            return false;
        }
        const std::uint8_t head = bytes[pos++];
        if (open.back() == kUntilBreak && head == 0xFF) {
            open.pop_back();
            continue;
        }
        if (open.back() != kUntilBreak) {
            --open.back();
        }
        const int major = head >> 5;
        const int info = head & 0x1F;
        std::uint64_t argument = info;
        if (info >= 24 && info <= 27) {
            const std::size_t size = std::size_t{1} << (info - 24);
            if (bytes.size() - pos < size) {
                return false;
            }
            argument = 0;
            for (std::size_t i = 0; i < size; ++i) {
                argument = argument << 8 | bytes[pos++];
            }
        } else if (info >= 28 && (info != 31 || major == 0 || major == 1 || major == 6)) {
            return false;
        }
        const bool indefinite = info == 31;
        switch (major) {
            case 2:
            case 3:
                if (indefinite || argument > bytes.size() - pos) {
                    return false;
                }
                pos += static_cast<std::size_t>(argument);
                break;
            case 4:
            case 5:
            case 6:
                if (open.size() > limits.maxDepth + 1) {
                    return false;
                }
                if (indefinite) {
                    open.push_back(kUntilBreak);
                } else {
                    // Every item takes a byte at least: a count beyond the bytes left fails there.
                    const std::uint64_t items = std::min<std::uint64_t>(argument, bytes.size());
                    open.push_back(major == 5 ? 2 * items : major == 6 ? 1 : items);
                }
                break;
            default:
                break;
        }
    }
    return pos == bytes.size();
}

}  // namespace

std::optional<nlohmann::json> decodeCbor(std::span<const std::uint8_t> bytes, CborLimits limits) {
    if (!hasOnlyDefiniteStrings(bytes, limits)) {
        return std::nullopt;
    }
    try {
        nlohmann::json result;
        BoundedSax sax(result, limits);
        const std::uint8_t* first = bytes.data();
        if (!nlohmann::json::sax_parse(first, first + bytes.size(), &sax,
                                       nlohmann::json::input_format_t::cbor, true)) {
            return std::nullopt;
        }
        return result;
    } catch (...) {
        // Whatever the reader or the document builder refuses is just not a document.
        return std::nullopt;
    }
}

}  // namespace ordax::platform
