// A pickle reader and writer for RPC values. Python clients send their requests as pickles
// and read the replies with a general unpickler, so the writer only has to produce data that
// such an unpickler rebuilds; the reader, facing whatever a local process sends, rebuilds data
// and nothing else.
//
// The reader takes protocols 2 to 5 (the first opcode must be PROTO) and only the opcodes of
// data: None, booleans, integers (LONG1/LONG4 beyond 64 bits as `BigInt`), floats, strings,
// bytes and bytearrays, lists, tuples, dicts, sets, frozensets, marks, frames and the memo.
// The one call it recognises is the form protocol 2 gives a byte string: GLOBAL
// `_codecs encode` applied by REDUCE to a text and "latin1", whose result is the text's code
// points as bytes. Every other GLOBAL, STACK_GLOBAL, REDUCE, BUILD, INST, OBJ, NEWOBJ(_EX),
// EXT*, PERSID, BINPERSID and buffer opcode, and the text-form opcodes of protocol 0, is
// refused as "unsupported opcode". What follows STOP is ignored.
//
// Shared references (memo GET and DUP) are followed while the result is built, each copy
// counted anew, so the result is bounded whatever the input: containers nest at most
// `kPickleMaxDepth` deep, at most `kPickleMaxValues` values are built in all, holding at most
// `kPickleMaxDataBytes` bytes of text, byte-string and big-integer data. A structure that
// contains itself meets the depth bound.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/src/bytes.hpp"
#include "std/src/rpc/value.hpp"

namespace vorlane_std::rpc {

inline constexpr std::uint32_t kPickleMaxDepth = 1024;
inline constexpr std::uint32_t kPickleMaxValues = 65'536;
inline constexpr std::uint64_t kPickleMaxDataBytes = 1 << 20;

// What went wrong, as the text the request layer puts after "deserialize: " or "serialize: ".
struct PickleError {
    std::string text;
    friend bool operator==(const PickleError&, const PickleError&) = default;
};

std::expected<RpcValue, PickleError> read_pickle(ByteView data);

// Protocol 3: 0x80 0x03, the value, STOP. `Set` and `FrozenSet` take the form protocol 3
// gives them, a call of builtins.set or builtins.frozenset on a list. Fails only for a value
// nested deeper than `kPickleMaxDepth` or a text or byte string of 4 GiB or more.
std::expected<vorlane_core::Bytes, PickleError> write_pickle(const RpcValue& value);

}  // namespace vorlane_std::rpc
