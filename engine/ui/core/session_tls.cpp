// TLS on the console's port: the first byte of a new connection says
// whether it is a TLS handshake; a TLS session begins with the handshake
// over the bytes the sniff read. The context takes TLS 1.2 at least and
// HTTP/1.1 by ALPN.
#include "engine/ui/core/session.h"

namespace quorl::ui::conn {

void Sniffer::close() {
  net::post(stream_.get_executor(), [self = shared_from_this(), this] { closeSocket(stream_.socket()); });
}

void Sniffer::start() {
  if (!enroll()) return;
  stream_.expires_after(L->srv->State().headerTimeout);
  beast::async_detect_ssl(stream_, buf_,
                          [self = std::static_pointer_cast<Sniffer>(shared_from_this())](beast::error_code ec,
                                                                                         bool isTLS) {
                            if (ec) return;  // silent, gone or reset: closed unseen
                            self->route(isTLS);
                          });
}

void Sniffer::route(bool isTLS) {
  if (!isTLS) {
    std::make_shared<PlainSession>(L, std::move(stream_), std::move(buf_), false, remote_, adm_)->start();
    return;
  }
  auto s = std::make_shared<TLSSession>(L, beast::ssl_stream<beast::tcp_stream>(std::move(stream_), *L->tls),
                                        beast::flat_buffer(), true, remote_, adm_);
  s->handshake(std::move(buf_));
}

b::Result<ssl::context> tlsContext(const Certificate& cert) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_none);
  beast::error_code ec;
  ctx.use_certificate_chain(net::buffer(cert.ChainPEM), ec);
  if (ec) return b::Failf("the console's certificate does not load: %s", ec.message());
  ctx.use_private_key(net::buffer(cert.KeyPEM), ssl::context::pem, ec);
  if (ec) return b::Failf("the console's private key does not load: %s", ec.message());
  SSL_CTX_set_alpn_select_cb(
      ctx.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        static const unsigned char proto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, proto, sizeof proto, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

template <class Stream>
void Session<Stream>::handshake(beast::flat_buffer sniffed) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    if (!enroll()) return;
    auto held = std::make_shared<beast::flat_buffer>(std::move(sniffed));
    beast::get_lowest_layer(stream_).expires_after(L->srv->State().headerTimeout);
    stream_.async_handshake(ssl::stream_base::server, held->data(),
                            [self = std::static_pointer_cast<Session>(shared_from_this()), held](
                                beast::error_code ec, size_t) {
                              if (ec) return;  // a failed handshake ends this connection only
                              self->readHead();
                            });
  }
}

// This file's members, for both streams.
#define SESSION_TLS_MEMBERS(S) \
  template void Session<S>::handshake(beast::flat_buffer sniffed);
SESSION_TLS_MEMBERS(PlainStream)
SESSION_TLS_MEMBERS(TLSStream)
#undef SESSION_TLS_MEMBERS

}  // namespace quorl::ui::conn
