// A byte stream of one type over a plain or TLS transport. A WebSocket stream over it compiles
// its operations once, not once per transport, and each transport's operations compile once for
// one handler type instead of once per nested operation of the WebSocket layer above it.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace qorv_support::websocket::detail {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;

  // The first non-empty buffers of a sequence (a transfer may take fewer than offered).
  template <typename Buffer>
  struct Buffers {
    static constexpr std::size_t MAX = 16;
    std::array<Buffer, MAX> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }

    template <typename Sequence>
    static Buffers of(const Sequence& buffers) {
      Buffers out;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && out.count < MAX; ++it) {
        Buffer b(*it);
        if (b.size() != 0) out.items[out.count++] = b;
      }
      return out;
    }
  };
  using ReadBuffers = Buffers<boost::asio::mutable_buffer>;
  using WriteBuffers = Buffers<boost::asio::const_buffer>;

  struct Transport {
    virtual ~Transport() = default;
    virtual executor_type executor() = 0;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual SSL* tls_handle() = 0;  // null for a plain transport
    virtual void read_some(const ReadBuffers& buffers, IoHandler handler) = 0;
    virtual void write_some(const WriteBuffers& buffers, IoHandler handler) = 0;
    virtual void handshake(boost::asio::ssl::stream_base::handshake_type type,
                           DoneHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual void close() = 0;
  };

  // `Stream` is beast::tcp_stream or a TLS stream over one.
  template <typename Stream>
  struct Over final : Transport {
    template <typename... Args>
    explicit Over(Args&&... args) : stream(std::forward<Args>(args)...) {}
    executor_type executor() override { return stream.get_executor(); }
    boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(stream); }
    SSL* tls_handle() override {
      if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>)
        return nullptr;
      else
        return stream.native_handle();
    }
    void read_some(const ReadBuffers& buffers, IoHandler handler) override {
      stream.async_read_some(buffers, on_stream(std::move(handler)));
    }
    void write_some(const WriteBuffers& buffers, IoHandler handler) override {
      stream.async_write_some(buffers, on_stream(std::move(handler)));
    }
    void handshake(boost::asio::ssl::stream_base::handshake_type type,
                   DoneHandler handler) override {
      if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
        (void)type;
        boost::asio::post(stream.get_executor(), [h = std::move(handler)]() mutable {
          std::move(h)(boost::asio::error::operation_not_supported);
        });
      } else {
        stream.async_handshake(type, on_stream(std::move(handler)));
      }
    }
    // The WebSocket layer's own teardown of `Stream`, as it would call it.
    void teardown(boost::beast::role_type role, DoneHandler handler) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, on_stream(std::move(handler)));
    }
    void close() override { boost::beast::close_socket(boost::beast::get_lowest_layer(stream)); }
    Stream stream;

   private:
    // The handler's own executor is the stream's: the type-erased one cannot be required to
    // never block, which posting a completion needs.
    template <typename Handler>
    auto on_stream(Handler handler) {
      return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
    }
  };

  explicit AnyStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
  template <typename Stream, typename... Args>
  static AnyStream make(Args&&... args) {
    return AnyStream(std::make_unique<Over<Stream>>(std::forward<Args>(args)...));
  }

  executor_type get_executor() { return transport_->executor(); }
  boost::beast::tcp_stream& tcp() { return transport_->tcp(); }
  SSL* tls_handle() { return transport_->tls_handle(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler handler, Transport* t, const ReadBuffers& b) {
          t->read_some(b, std::move(handler));
        },
        token, transport_.get(), ReadBuffers::of(buffers));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler handler, Transport* t, const WriteBuffers& b) {
          t->write_some(b, std::move(handler));
        },
        token, transport_.get(), WriteBuffers::of(buffers));
  }
  // TLS only: the TLS handshake.
  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [](DoneHandler handler, Transport* t, boost::asio::ssl::stream_base::handshake_type h) {
          t->handshake(h, std::move(handler));
        },
        token, transport_.get(), type);
  }

  // Found by the WebSocket layer (argument-dependent lookup) for its close and its time-outs.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
    s.transport_->teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(AnyStream& s) { s.transport_->close(); }

 private:
  std::unique_ptr<Transport> transport_;
};

}  // namespace qorv_support::websocket::detail
