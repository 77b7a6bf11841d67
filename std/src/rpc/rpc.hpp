// The shared-instance RPC channel: length-framed messages over a stream socket, a mutual
// challenge-and-response handshake, and one request and one reply per connection in pickle or
// MessagePack form. The server's asynchronous connection (async_connection.hpp) is left out:
// it brings in Asio's socket headers, so only the server's own code includes it.
#pragma once

#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/error.hpp"
#include "std/src/rpc/frame.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/rpc/pickle.hpp"
#include "std/src/rpc/request.hpp"
#include "std/src/rpc/value.hpp"
