// Identity and handshake: the ngtcp2 and TLS callbacks of a connection's
// life (connection ids, peer key, handshake end), a new connection's setup,
// retry and the count of handshakes in progress.
#include "node/shared/integrations/transport/quic/internal/endpoint_state.hpp"

namespace velnar::node::transport::quic {

namespace {

// ------------------------------- ngtcp2 callbacks ---------------------------

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

// Registers each further id that ngtcp2 issues, so that packets the peer addresses to it are found
// in by_cid. ep is empty once the connection has been removed, and then nothing may be registered.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  State* st = state_of(user_data);
  if (st->ep) {
    st->ep->register_cid(st->shared_from_this(), cid_key(cid->data, cid->datalen));
  }
  return 0;
}

// Undoes the registration for an id that is no longer in use. It leaves both by_cid and the
// state's own list, which remove() later walks, and an entry that now belongs to another
// connection is kept.
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  State* st = state_of(user_data);
  if (st->ep) {
    const std::string key = cid_key(cid->data, cid->datalen);
    auto it = st->ep->by_cid.find(key);
    if (it != st->ep->by_cid.end() && it->second.get() == st) {
      st->ep->by_cid.erase(it);
    }
    std::erase(st->cids, key);
  }
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  State* st = state_of(user_data);
  if (st->ep) {
    st->ep->on_handshake_completed(*st);
  }
  return 0;
}

// Lets the TLS helpers get from a session to its ngtcp2 connection; make_conn stores the State as
// user_data.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

// Packet protection and the TLS exchange go to the ngtcp2 crypto helpers, while ids and the
// handshake end come back to this file. Only the start differs by role: a server derives keys from
// the client's Initial, and a client sends the first one and may be answered with a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  set_stream_callbacks(cb);
  return cb;
}

// Plain protocol bytes without a length prefix, which GnuTLS adds itself. "ab" becomes 0x61 0x62.
std::vector<std::uint8_t> alpn_wire(const std::string& alpn) { return {alpn.begin(), alpn.end()}; }

}  // namespace

// Checks the peer's certificate key during the handshake: a client accepts only
// the node id it dialled; a server records the client's id.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  State* st = state_of(ref->user_data);
  const std::optional<NodeId> id = peer_node_id(session);
  if (!id) {
    // Returning -1 fails the TLS handshake, which by itself yields only a general error. The flag
    // lets close_with_error name the cause.
    st->no_peer_key = true;
    return -1;
  }
  if (st->expected && *id != *st->expected) {
    st->key_mismatch = true;
    return -1;
  }
  // Recorded only after the checks. on_handshake_completed hands out no incoming connection
  // without remote_known.
  st->remote = *id;
  st->remote_known = true;
  return 0;
}

// Takes a connection out of the handshake counts exactly once, whether its handshake completed or
// it was removed before that. hs_counted guards the second call, which would otherwise push the
// unsigned counts below zero.
void Endpoint::Impl::uncount_handshake(State& st) {
  if (!st.hs_counted) {
    return;
  }
  st.hs_counted = false;
  auto it = hs_by_source.find(st.hs_source);
  if (it != hs_by_source.end()) {
    (st.hs_validated ? it->second.validated : it->second.unvalidated) -= 1;
    // A source without handshakes loses its entry, so the map holds only sources with one in
    // progress. With one unvalidated and no validated handshake, the decrement gives 0 and 0 and
    // the entry goes.
    if (it->second.validated == 0 && it->second.unvalidated == 0) {
      hs_by_source.erase(it);
    }
  }
  (st.hs_validated ? hs_total.validated : hs_total.unvalidated) -= 1;
  stat_handshakes = hs_total.validated + hs_total.unvalidated;
}

void Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from, const std::optional<RelayRoute>& route) {
  // Stateless: the token carries the client's first destination id and is bound
  // to its address and our new source id; nothing is kept here.
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  // hd.dcid inside the token is what later reaches make_conn as retry_odcid.
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version, from.sa(),
                                         from.len, &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) {
    ++stat_dropped;
    return;
  }
  std::array<std::uint8_t, 256> pkt{};
  // The Retry is addressed to the id the client gave as its source and offers scid as the new id
  // to dial. The client's first destination id is not sent in the packet, but it enters the
  // integrity tag that the client checks.
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) {
    ++stat_dropped;
    return;
  }
  ++stat_retries;
  // The answer takes the way the Initial came, through the same relay route or straight to the
  // source address.
  if (route) {
    if (relays) {
      relays->send(*route, std::span<const std::uint8_t>(pkt.data(), static_cast<std::size_t>(n)));
    }
    return;
  }
  emit_udp(pkt.data(), static_cast<std::size_t>(n), from.sa(), from.len);
}

// Builds the state, the QUIC connection and the TLS session, ties them together and registers the
// result. A server call needs hd, the header of the client's Initial, and a route needs relays to
// be set. The maps are touched only after the last step that can return an error, so a failed
// setup leaves nothing behind and the State destructor frees what was created.
Result<std::shared_ptr<State>> Endpoint::Impl::make_conn(bool server, const SockAddr& remote,
                                                         const std::optional<RelayRoute>& route,
                                                         const ngtcp2_pkt_hd* hd, std::string alpn,
                                                         std::optional<NodeId> expected,
                                                         const ngtcp2_cid* retry_odcid) {
  auto st = std::make_shared<State>(shared_from_this(), ex);
  st->server = server;
  st->expected = expected;
  st->wanted_alpn = std::move(alpn);
  st->relay = route;
  st->remote_sa = remote;
  st->remote_addr = SockAddr::to_socket_addr(remote.sa()).value_or(SocketAddr{});
  st->local = route ? relays->local_addr(route->url) : bound_sa;

  const bool loopback = !route && st->remote_addr.is_loopback();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // A relay carries each packet whole in a frame over its own connections, so
  // a relayed path is not held to a network's MTU: fewer, larger packets cost
  // the relay and both ends less per byte.
  settings.max_tx_udp_payload_size = loopback ? kLoopbackPayload : route ? kRelayPayload : kWanPayload;
  // With shaping off, ngtcp2 uses the configured size from the start instead of holding to a small
  // packet size until the path has proved larger ones.
  settings.no_tx_udp_payload_size_shaping = loopback || route ? 1 : 0;
  settings.handshake_timeout = to_ns(config.handshake_timeout);
  // The first probe timeout is about three times the initial RTT, so a lost first packet is
  // repeated after about 30 ms instead of the roughly one second that the usual 333 ms would give.
  if (loopback) {
    settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  }
  settings.rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Local and remote are seen from this endpoint, which sends the parameters: local means streams
  // it opens, remote means streams the peer opens. Swapping the two would give answers the window
  // meant for requests.
  params.initial_max_stream_data_bidi_local = config.opened_stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  // With no credit and no stream count, the peer cannot open unidirectional streams.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config.idle_timeout);
  params.active_connection_id_limit = 4;
  // The largest UDP payload: 65535 bytes less the 8-byte UDP header.
  params.max_udp_payload_size = 65527;

  const ngtcp2_callbacks callbacks = make_callbacks(server);
  ngtcp2_path path{{const_cast<sockaddr*>(st->local.sa()), st->local.len},
                   {const_cast<sockaddr*>(st->remote_sa.sa()), st->remote_sa.len},
                   nullptr};
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  int rv = 0;
  if (server) {
    if (retry_odcid != nullptr) {
      // After our Retry: the client's first destination id came back in the
      // token, and the id it dials now is the one the Retry gave it.
      params.original_dcid = *retry_odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    } else {
      // Without a Retry, the id the client dials is still the first one it chose. The client
      // compares this parameter with its own record and fails the handshake when they differ.
      params.original_dcid = hd->dcid;
    }
    rv = ngtcp2_conn_server_new(&st->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                nullptr, st.get());
  } else {
    // The client's first destination id is a random value of its own choice. QUIC asks for at
    // least 8 bytes and version 1 allows up to 20.
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&st->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, st.get());
  }
  if (rv != 0) {
    // Keeps the State destructor from deleting a connection that was not created.
    st->conn = nullptr;
    return AppError::network(std::string("QUIC connection setup failed: ") + ngtcp2_strerror(rv));
  }
  if (config.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(st->conn, to_ns(config.keep_alive));
  }

  // Session tickets are not sent on their own, and the EndOfEarlyData message is left out because
  // QUIC does not use it.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  rv = gnutls_init(&st->session, flags);
  // Each setup step runs only if the one before it succeeded, so the single check at the end
  // reports the first failure.
  if (rv == 0) {
    rv = gnutls_priority_set_direct(st->session, kQuicPriority, nullptr);
  }
  if (rv == 0) {
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(st->session)
                : ngtcp2_crypto_gnutls_configure_client_session(st->session);
  }
  if (rv == 0) {
    rv = gnutls_credentials_set(st->session, GNUTLS_CRD_CERTIFICATE, tls->credentials());
  }
  if (rv == 0) {
    // The server lists the accepted protocols (a placeholder nobody offers when
    // none is accepted); ALPN is mandatory both ways.
    std::vector<std::vector<std::uint8_t>> names;
    if (server) {
      for (const auto& a : config.alpns) {
        names.push_back(alpn_wire(a));
      }
      if (names.empty()) {
        names.push_back(alpn_wire("-"));
      }
    } else {
      names.push_back(alpn_wire(st->wanted_alpn));
    }
    // The entries point into names, which must stay unchanged until the protocols have been handed
    // over.
    std::vector<gnutls_datum_t> data;
    for (auto& n : names) {
      data.push_back(gnutls_datum_t{n.data(), static_cast<unsigned>(n.size())});
    }
    rv = gnutls_alpn_set_protocols(st->session, data.data(), static_cast<unsigned>(data.size()),
                                   GNUTLS_ALPN_MANDATORY);
  }
  if (rv != 0) {
    return AppError::network(std::string("TLS session setup failed: ") + gnutls_strerror(rv));
  }
  if (server) {
    // The client's node id is read from its certificate, so a client without one cannot complete
    // the handshake.
    gnutls_certificate_server_set_request(st->session, GNUTLS_CERT_REQUIRE);
  }
  // Links both directions: the session leads through ref to the State and its connection, and the
  // connection holds the session. ref is a member of the State, so its address holds as long as
  // the session does. This has to be in place before the first packet is read or written.
  st->ref.get_conn = get_conn_cb;
  st->ref.user_data = st.get();
  gnutls_session_set_ptr(st->session, &st->ref);
  ngtcp2_conn_set_tls_native_handle(st->conn, st->session);

  // ngtcp2 reports only further ids through the callback, so the first one is registered by hand.
  register_cid(st, cid_key(scid.data, scid.datalen));
  if (server) {
    // Until the client has seen our source id it keeps sending to the id it dialled, so its next
    // Initial packets must find this connection as well.
    register_cid(st, cid_key(hd->dcid.data, hd->dcid.datalen));
  }
  conns.insert(st);
  stat_connections = conns.size();
  // The loop holds the endpoint and the state until the connection is removed.
  asio::co_spawn(ex, timer_loop(shared_from_this(), st), asio::detached);
  return st;
}

// The list gets its copy before the key is moved into the map. A key already in the map is taken
// over by the new connection, which is why the erasing code compares the owner first.
void Endpoint::Impl::register_cid(const std::shared_ptr<State>& st, std::string key) {
  st->cids.push_back(key);
  by_cid[std::move(key)] = st;
}

void Endpoint::Impl::on_handshake_completed(State& st) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(st.session, &proto) == 0) {
    st.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  st.handshake_done = true;
  // The slot is freed as soon as the handshake ends, so established connections do not count
  // against the handshake limits.
  uncount_handshake(st);
  // An outgoing connection wakes whoever waits on its state. Only incoming ones go into the accept
  // queue.
  if (!st.server) {
    st.state_wait.notify();
    return;
  }
  const bool known_alpn = std::find(config.alpns.begin(), config.alpns.end(), st.alpn) != config.alpns.end();
  if (!st.remote_known || !known_alpn || closed) {
    return;  // cannot happen with mandatory ALPN and a required certificate
  }
  // The queue holds a full handle, so a connection dropped from it without being accepted is
  // closed by the handle's destructor.
  accept_q.push_back(std::make_shared<Connection>(st.shared_from_this()));
  accept_wait.notify();
}

}  // namespace velnar::node::transport::quic
