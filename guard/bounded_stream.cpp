#include "guard/bounded_stream.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "guard/wire_bounds.h"

namespace quorlen::guard {
namespace {

// What the stream and its two halves share; GIO may keep a half alive after the stream.
struct Socket {
    Socket(int descriptor, std::vector<std::uint8_t> first, std::size_t maximum)
        : fd(descriptor), start(std::move(first)), framing(maximum) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void close() {
        const int descriptor = fd.exchange(-1);
        if (descriptor >= 0) ::close(descriptor);
    }

    std::atomic<int> fd;
    std::vector<std::uint8_t> start;
    std::size_t startRead = 0;
    MessageFraming framing;  // touched only by the reads, which GDBus makes one at a time
};

using SharedSocket = std::shared_ptr<Socket>;

void setErrno(GError** error, int number) {
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(number), g_strerror(number));
}

bool ready(int fd, short events) {
    pollfd one{fd, events, 0};
    return fd >= 0 && ::poll(&one, 1, 0) > 0;
}

// A source that fires when `fd` is ready for `condition`, or at once for a closed socket.
GSource* readiness(int fd, GIOCondition condition) {
    if (fd < 0) return g_timeout_source_new(0);
    return g_unix_fd_source_new(fd, static_cast<GIOCondition>(condition | G_IO_HUP | G_IO_ERR));
}

// An async close or flush with nothing left to wait for.
void finishAtOnce(gpointer object, GCancellable* cancellable, GAsyncReadyCallback callback,
                  gpointer data) {
    GTask* task = g_task_new(object, cancellable, callback, data);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

}  // namespace
}  // namespace quorlen::guard

using quorlen::guard::SharedSocket;

// ---- The input half -------------------------------------------------------------------

struct QuorlenBoundedInput {
    GInputStream parent;
    SharedSocket* socket;
};
struct QuorlenBoundedInputClass {
    GInputStreamClass parent;
};

static void quorlen_bounded_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QuorlenBoundedInput, quorlen_bounded_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              quorlen_bounded_input_pollable_init))

static quorlen::guard::Socket& socketOf(gpointer input) {
    return **reinterpret_cast<QuorlenBoundedInput*>(input)->socket;
}

static gssize readNonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                              GError** error) {
    quorlen::guard::Socket& socket = socketOf(stream);
    gssize got = 0;
    if (socket.startRead < socket.start.size()) {
        got = static_cast<gssize>(std::min(count, socket.start.size() - socket.startRead));
        std::memcpy(buffer, socket.start.data() + socket.startRead, static_cast<std::size_t>(got));
        socket.startRead += static_cast<std::size_t>(got);
    } else {
        const int fd = socket.fd.load();
        if (fd < 0) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The stream is closed");
            return -1;
        }
        do {
            // No room for ancillary data: descriptors a peer sends along are dropped.
            got = ::recv(fd, buffer, count, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            quorlen::guard::setErrno(error, errno);
            return -1;
        }
        if (got == 0) return 0;
    }
    if (!socket.framing.follow(
            {static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got)})) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                            "A message longer than the guard reads, or no message at all");
        return -1;
    }
    return got;
}

static gboolean inputCanPoll(GPollableInputStream*) { return TRUE; }

static gboolean inputReadable(GPollableInputStream* stream) {
    const quorlen::guard::Socket& socket = socketOf(stream);
    return socket.startRead < socket.start.size() ||
           quorlen::guard::ready(socket.fd.load(), POLLIN);
}

static GSource* inputSource(GPollableInputStream* stream, GCancellable* cancellable) {
    const quorlen::guard::Socket& socket = socketOf(stream);
    GSource* child = socket.startRead < socket.start.size()
                         ? g_timeout_source_new(0)
                         : quorlen::guard::readiness(socket.fd.load(), G_IO_IN);
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
}

static gssize inputRead(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                        GError** error) {
    // GDBus reads only asynchronously, through readNonblocking; a blocking read is never
    // asked for, and would get no further than this.
    return readNonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer, count, error);
}

static gboolean inputClose(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void inputCloseAsync(GInputStream* stream, int, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer data) {
    quorlen::guard::finishAtOnce(stream, cancellable, callback, data);
}

static gboolean inputCloseFinish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void quorlen_bounded_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = inputCanPoll;
    iface->is_readable = inputReadable;
    iface->create_source = inputSource;
    iface->read_nonblocking = readNonblocking;
}

static void quorlen_bounded_input_finalize(GObject* object) {
    delete reinterpret_cast<QuorlenBoundedInput*>(object)->socket;
    G_OBJECT_CLASS(quorlen_bounded_input_parent_class)->finalize(object);
}

static void quorlen_bounded_input_class_init(QuorlenBoundedInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quorlen_bounded_input_finalize;
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = inputRead;
    stream->close_fn = inputClose;
    stream->close_async = inputCloseAsync;
    stream->close_finish = inputCloseFinish;
}

static void quorlen_bounded_input_init(QuorlenBoundedInput*) {}

// ---- The output half ------------------------------------------------------------------

struct QuorlenBoundedOutput {
    GOutputStream parent;
    SharedSocket* socket;
};
struct QuorlenBoundedOutputClass {
    GOutputStreamClass parent;
};

static void quorlen_bounded_output_pollable_init(GPollableOutputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QuorlenBoundedOutput, quorlen_bounded_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              quorlen_bounded_output_pollable_init))

static quorlen::guard::Socket& outputSocketOf(gpointer output) {
    return **reinterpret_cast<QuorlenBoundedOutput*>(output)->socket;
}

static gssize writeNonblocking(GPollableOutputStream* stream, const void* buffer, gsize count,
                               GError** error) {
    const int fd = outputSocketOf(stream).fd.load();
    if (fd < 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The stream is closed");
        return -1;
    }
    gssize sent = 0;
    do {
        sent = ::send(fd, buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) quorlen::guard::setErrno(error, errno);
    return sent;
}

static gboolean outputCanPoll(GPollableOutputStream*) { return TRUE; }

static gboolean outputWritable(GPollableOutputStream* stream) {
    return quorlen::guard::ready(outputSocketOf(stream).fd.load(), POLLOUT);
}

static GSource* outputSource(GPollableOutputStream* stream, GCancellable* cancellable) {
    GSource* child = quorlen::guard::readiness(outputSocketOf(stream).fd.load(), G_IO_OUT);
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
}

static gssize outputWrite(GOutputStream* stream, const void* buffer, gsize count, GCancellable*,
                          GError** error) {
    // As for reads: GDBus writes only asynchronously, through writeNonblocking.
    return writeNonblocking(G_POLLABLE_OUTPUT_STREAM(stream), buffer, count, error);
}

static gboolean outputClose(GOutputStream*, GCancellable*, GError**) { return TRUE; }

// Writes go straight to the socket: a flush has nothing to wait for.
static void outputFlushAsync(GOutputStream* stream, int, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
    quorlen::guard::finishAtOnce(stream, cancellable, callback, data);
}

static gboolean outputFlushFinish(GOutputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void outputCloseAsync(GOutputStream* stream, int, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
    quorlen::guard::finishAtOnce(stream, cancellable, callback, data);
}

static gboolean outputCloseFinish(GOutputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void quorlen_bounded_output_pollable_init(GPollableOutputStreamInterface* iface) {
    iface->can_poll = outputCanPoll;
    iface->is_writable = outputWritable;
    iface->create_source = outputSource;
    iface->write_nonblocking = writeNonblocking;
}

static void quorlen_bounded_output_finalize(GObject* object) {
    delete reinterpret_cast<QuorlenBoundedOutput*>(object)->socket;
    G_OBJECT_CLASS(quorlen_bounded_output_parent_class)->finalize(object);
}

static void quorlen_bounded_output_class_init(QuorlenBoundedOutputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quorlen_bounded_output_finalize;
    GOutputStreamClass* stream = G_OUTPUT_STREAM_CLASS(klass);
    stream->write_fn = outputWrite;
    stream->close_fn = outputClose;
    stream->flush_async = outputFlushAsync;
    stream->flush_finish = outputFlushFinish;
    stream->close_async = outputCloseAsync;
    stream->close_finish = outputCloseFinish;
}

static void quorlen_bounded_output_init(QuorlenBoundedOutput*) {}

// ---- The stream -----------------------------------------------------------------------

struct QuorlenBoundedStream {
    GIOStream parent;
    SharedSocket* socket;
    GInputStream* input;
    GOutputStream* output;
};
struct QuorlenBoundedStreamClass {
    GIOStreamClass parent;
};

G_DEFINE_TYPE(QuorlenBoundedStream, quorlen_bounded_stream, G_TYPE_IO_STREAM)

static GInputStream* streamInput(GIOStream* stream) {
    return reinterpret_cast<QuorlenBoundedStream*>(stream)->input;
}

static GOutputStream* streamOutput(GIOStream* stream) {
    return reinterpret_cast<QuorlenBoundedStream*>(stream)->output;
}

static gboolean streamClose(GIOStream* stream, GCancellable*, GError**) {
    (*reinterpret_cast<QuorlenBoundedStream*>(stream)->socket)->close();
    return TRUE;
}

static void streamCloseAsync(GIOStream* stream, int, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
    streamClose(stream, nullptr, nullptr);
    quorlen::guard::finishAtOnce(stream, cancellable, callback, data);
}

static gboolean streamCloseFinish(GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void quorlen_bounded_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<QuorlenBoundedStream*>(object);
    g_clear_object(&self->input);
    g_clear_object(&self->output);
    delete self->socket;
    G_OBJECT_CLASS(quorlen_bounded_stream_parent_class)->finalize(object);
}

static void quorlen_bounded_stream_class_init(QuorlenBoundedStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quorlen_bounded_stream_finalize;
    GIOStreamClass* stream = G_IO_STREAM_CLASS(klass);
    stream->get_input_stream = streamInput;
    stream->get_output_stream = streamOutput;
    stream->close_fn = streamClose;
    stream->close_async = streamCloseAsync;
    stream->close_finish = streamCloseFinish;
}

static void quorlen_bounded_stream_init(QuorlenBoundedStream*) {}

namespace quorlen::guard {

glib::Object<GIOStream> makeBoundedStream(int socket, std::vector<std::uint8_t> start,
                                          std::size_t maximumMessageBytes) {
    const auto shared = std::make_shared<Socket>(socket, std::move(start), maximumMessageBytes);
    auto* input =
        static_cast<QuorlenBoundedInput*>(g_object_new(quorlen_bounded_input_get_type(), nullptr));
    input->socket = new SharedSocket(shared);
    auto* output = static_cast<QuorlenBoundedOutput*>(
        g_object_new(quorlen_bounded_output_get_type(), nullptr));
    output->socket = new SharedSocket(shared);
    auto* stream = static_cast<QuorlenBoundedStream*>(
        g_object_new(quorlen_bounded_stream_get_type(), nullptr));
    stream->socket = new SharedSocket(shared);
    stream->input = G_INPUT_STREAM(input);
    stream->output = G_OUTPUT_STREAM(output);
    return glib::Object<GIOStream>(G_IO_STREAM(stream));
}

}  // namespace quorlen::guard
