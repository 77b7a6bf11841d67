/*
 * Reads and writes Python pickles limited to plain data. `Reader` runs the opcodes once over the
 * input, building `Node`s in an arena while a stack of node indices, a list of mark heights and a
 * memo of indices track the pickle machine; DUP and memo lookups push the same index again, so
 * nodes are shared. Only at STOP does `build` turn the top node into an `RpcValue`, copying every
 * shared reference and enforcing the caps on value count, data bytes and nesting, and the
 * hashability of keys and set elements. `Writer` emits protocol 3 recursively, preferring the
 * shortest integer and container forms.
 */
#include "std/src/rpc/pickle.hpp"

#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "std/src/rpc/utf8.hpp"

namespace vorlane_std::rpc {

using vorlane_core::Bytes;

namespace {

// Opcodes by their byte.
namespace op {
// Opcode byte values; `step` acts on some of them, and every other byte, listed here or not, goes
// to `refuse`.
constexpr std::uint8_t MARK = '(';
constexpr std::uint8_t STOP = '.';
constexpr std::uint8_t POP = '0';
constexpr std::uint8_t POP_MARK = '1';
constexpr std::uint8_t DUP = '2';
constexpr std::uint8_t FLOAT = 'F';
constexpr std::uint8_t INT = 'I';
constexpr std::uint8_t BININT = 'J';
constexpr std::uint8_t BININT1 = 'K';
constexpr std::uint8_t LONG = 'L';
constexpr std::uint8_t BININT2 = 'M';
constexpr std::uint8_t NONE = 'N';
constexpr std::uint8_t PERSID = 'P';
constexpr std::uint8_t BINPERSID = 'Q';
constexpr std::uint8_t REDUCE = 'R';
constexpr std::uint8_t STRING = 'S';
constexpr std::uint8_t BINSTRING = 'T';
constexpr std::uint8_t SHORT_BINSTRING = 'U';
constexpr std::uint8_t UNICODE = 'V';
constexpr std::uint8_t BINUNICODE = 'X';
constexpr std::uint8_t APPEND = 'a';
constexpr std::uint8_t BUILD = 'b';
constexpr std::uint8_t GLOBAL = 'c';
constexpr std::uint8_t DICT = 'd';
constexpr std::uint8_t EMPTY_DICT = '}';
constexpr std::uint8_t APPENDS = 'e';
constexpr std::uint8_t GET = 'g';
constexpr std::uint8_t BINGET = 'h';
constexpr std::uint8_t INST = 'i';
constexpr std::uint8_t LONG_BINGET = 'j';
constexpr std::uint8_t LIST = 'l';
constexpr std::uint8_t EMPTY_LIST = ']';
constexpr std::uint8_t OBJ = 'o';
constexpr std::uint8_t PUT = 'p';
constexpr std::uint8_t BINPUT = 'q';
constexpr std::uint8_t LONG_BINPUT = 'r';
constexpr std::uint8_t SETITEM = 's';
constexpr std::uint8_t TUPLE = 't';
constexpr std::uint8_t EMPTY_TUPLE = ')';
constexpr std::uint8_t SETITEMS = 'u';
constexpr std::uint8_t BINFLOAT = 'G';
constexpr std::uint8_t PROTO = 0x80;
constexpr std::uint8_t NEWOBJ = 0x81;
constexpr std::uint8_t EXT1 = 0x82;
constexpr std::uint8_t EXT2 = 0x83;
constexpr std::uint8_t EXT4 = 0x84;
constexpr std::uint8_t TUPLE1 = 0x85;
constexpr std::uint8_t TUPLE2 = 0x86;
constexpr std::uint8_t TUPLE3 = 0x87;
constexpr std::uint8_t NEWTRUE = 0x88;
constexpr std::uint8_t NEWFALSE = 0x89;
constexpr std::uint8_t LONG1 = 0x8A;
constexpr std::uint8_t LONG4 = 0x8B;
constexpr std::uint8_t BINBYTES = 'B';
constexpr std::uint8_t SHORT_BINBYTES = 'C';
constexpr std::uint8_t SHORT_BINUNICODE = 0x8C;
constexpr std::uint8_t BINUNICODE8 = 0x8D;
constexpr std::uint8_t BINBYTES8 = 0x8E;
constexpr std::uint8_t EMPTY_SET = 0x8F;
constexpr std::uint8_t ADDITEMS = 0x90;
constexpr std::uint8_t FROZENSET = 0x91;
constexpr std::uint8_t NEWOBJ_EX = 0x92;
constexpr std::uint8_t STACK_GLOBAL = 0x93;
constexpr std::uint8_t MEMOIZE = 0x94;
constexpr std::uint8_t FRAME = 0x95;
constexpr std::uint8_t BYTEARRAY8 = 0x96;
constexpr std::uint8_t NEXT_BUFFER = 0x97;
constexpr std::uint8_t READONLY_BUFFER = 0x98;
}  // namespace op

// The names of the opcodes the reader refuses, for its error texts.
std::string_view refused_name(std::uint8_t code) {
    // Codes not listed get an empty name, so `refuse` prints only their hex value. GLOBAL and
    // REDUCE are named because they are refused outside the one `_codecs.encode` call.
    switch (code) {
        case op::FLOAT:
            return "FLOAT";
        case op::INT:
            return "INT";
        case op::LONG:
            return "LONG";
        case op::PERSID:
            return "PERSID";
        case op::BINPERSID:
            return "BINPERSID";
        case op::REDUCE:
            return "REDUCE";
        case op::STRING:
            return "STRING";
        case op::UNICODE:
            return "UNICODE";
        case op::BUILD:
            return "BUILD";
        case op::GLOBAL:
            return "GLOBAL";
        case op::GET:
            return "GET";
        case op::INST:
            return "INST";
        case op::OBJ:
            return "OBJ";
        case op::PUT:
            return "PUT";
        case op::NEWOBJ:
            return "NEWOBJ";
        case op::EXT1:
            return "EXT1";
        case op::EXT2:
            return "EXT2";
        case op::EXT4:
            return "EXT4";
        case op::NEWOBJ_EX:
            return "NEWOBJ_EX";
        case op::STACK_GLOBAL:
            return "STACK_GLOBAL";
        case op::NEXT_BUFFER:
            return "NEXT_BUFFER";
        case op::READONLY_BUFFER:
            return "READONLY_BUFFER";
        default:
            return {};
    }
}

// What an opcode built, before shared references are resolved. Texts and byte strings are
// views into the input or into the reader's own buffers.
struct Node {
    // The default kind is None, so a default `Node` stands for None, as NONE and the
    // `_codecs.encode` placeholder both rely on.
    RpcValueKind kind = RpcValueKind::None;
    // The function GLOBAL `_codecs encode` names, waiting for its REDUCE (kind None).
    bool codecs_encode = false;
    bool flag = false;  // Bool: the value; BigInt: negative
    // Used by Int; `number` below is used by Float.
    std::int64_t integer = 0;
    double number = 0;
    ByteView data;  // Bytes, Str; BigInt: the magnitude, little-endian
    // List, Tuple, Set, FrozenSet: the elements; Dict: key, value, key, value, ...
    std::vector<std::uint32_t> items;
};

Node node(RpcValueKind kind) {
    Node n;
    n.kind = kind;
    return n;
}

// Shorthand for the kinds whose payload is a view, and for Bool, which passes an empty view and
// sets only `flag`.
Node data_node(RpcValueKind kind, ByteView data, bool flag = false) {
    Node n = node(kind);
    n.data = data;
    n.flag = flag;
    return n;
}

// Two's complement negation of a little-endian number in place, over its own width: the
// magnitude of a negative LONG from its bytes, and back.
void negate_le(Bytes& b) {
    // Inverts every byte and adds one with carry: {0x01, 0x00} becomes {0xFE, 0xFF} and then
    // {0xFF, 0xFF}, that is -1 over two bytes. A carry out of the top byte is dropped.
    unsigned carry = 1;
    for (auto& byte : b) {
        const unsigned v = static_cast<std::uint8_t>(~byte) + carry;
        byte = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
}

// Little-endian, last byte first: {0x34, 0x12} gives 0x1234. Callers pass at most 8 bytes, which
// fit the result.
std::uint64_t load_le(ByteView b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

// Used once per input by `read_pickle`; the nodes' views point into `in_` or `owned_`, both of
// which last until `run` returns.
class Reader {
public:
    explicit Reader(ByteView in) : in_(in) {}

    std::expected<RpcValue, PickleError> run() {
        // The first byte must be PROTO; it is not skipped here, so `step` reads it as the first
        // opcode and checks the version.
        if (in_.empty() || in_[0] != op::PROTO)
            return std::unexpected(PickleError{"missing protocol header"});
        for (;;) {
            if (pos_ >= in_.size()) return std::unexpected(PickleError{"unexpected end of data"});
            // `at_` keeps the opcode's own offset for error texts, as `pos_` moves on past its
            // operands.
            at_ = pos_;
            const std::uint8_t code = in_[pos_++];
            if (code == op::STOP) {
                // The result is the top of the stack and must lie above the innermost open mark.
                if (!have(1)) {
                    underflow();
                    return fail();
                }
                bool hashable = false;
                return build(stack_.back(), 0, hashable);
            }
            if (!step(code)) return fail();
        }
    }

private:
    using Index = std::uint32_t;

    std::unexpected<PickleError> fail() { return std::unexpected(PickleError{error_}); }

    // Always false, so an opcode can end with `return error(...)`.
    bool error(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool truncated() { return error("unexpected end of data"); }
    bool underflow() { return error(fmt::format("stack underflow at byte {}", at_)); }

    // ---- input

    std::optional<ByteView> take(std::uint64_t n) {
        // Compared with what remains rather than with `pos_ + n`, so a 64-bit length near 2^64
        // cannot wrap the sum; such a length just reads as truncated.
        if (n > in_.size() - pos_) return std::nullopt;
        ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::optional<std::uint64_t> take_le(std::size_t n) {
        auto b = take(n);
        if (!b) return std::nullopt;
        return load_le(*b);
    }
    // A text line ending in '\n' (GLOBAL's operands), without the newline.
    std::optional<std::string_view> take_line() {
        const auto* begin = in_.data() + pos_;
        // Searches the rest of the input; without a newline the line is truncated and `pos_` stays
        // put.
        const auto* nl =
            static_cast<const std::uint8_t*>(std::memchr(begin, '\n', in_.size() - pos_));
        if (nl == nullptr) return std::nullopt;
        pos_ += static_cast<std::size_t>(nl - begin) + 1;
        return std::string_view(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(nl - begin));
    }

    // ---- the stack, split by marks: only what lies above the innermost mark can be popped.

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    // Counts only entries above the innermost mark: with five entries and a mark at 3, `have(2)`
    // holds and `have(3)` does not.
    bool have(std::size_t n) const { return stack_.size() - fence() >= n; }

    // Nodes are never removed, so an index stays valid for the whole read; the stack and memo hold
    // indices, not nodes.
    Index add(Node n) {
        nodes_.push_back(std::move(n));
        return static_cast<Index>(nodes_.size() - 1);
    }
    // Always true, so opcodes can return it directly.
    bool push_new(Node n) {
        stack_.push_back(add(std::move(n)));
        return true;
    }
    Index pop() {
        Index i = stack_.back();
        stack_.pop_back();
        return i;
    }
    // The items above the innermost mark, which is removed; false without a mark.
    bool pop_mark(std::vector<Index>& items) {
        // Everything from the mark's height up moves into `items` in stack order, and the stack is
        // cut back to that height.
        if (marks_.empty()) return error(fmt::format("mark not found at byte {}", at_));
        const std::size_t m = marks_.back();
        marks_.pop_back();
        items.assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
        stack_.resize(m);
        return true;
    }

    // ---- opcodes

    bool push_int(std::int64_t v) {
        return push_new([v] {
            Node n = node(RpcValueKind::Int);
            n.integer = v;
            return n;
        }());
    }

    // Text is checked for UTF-8 when read, so `build` can copy it as is; the node keeps a view
    // into the input.
    bool push_data(RpcValueKind kind, ByteView data) {
        if (kind == RpcValueKind::Str && !valid_utf8(data))
            return error(fmt::format("invalid UTF-8 in text at byte {}", at_));
        return push_new(data_node(kind, data));
    }

    // A sized operand: a little-endian length of `width` bytes, then the data.
    bool push_sized(RpcValueKind kind, std::size_t width, bool signed_length = false) {
        // `width` is 1, 4 or 8. With `signed_length`, a 4-byte length with the top bit set is
        // refused, as a signed 32-bit count it would be negative; `take` rejects any length longer
        // than the rest of the input.
        auto len = take_le(width);
        if (!len) return truncated();
        if (signed_length && (*len & 0x80000000u) != 0)
            return error(fmt::format("negative length at byte {}", at_));
        auto data = take(*len);
        if (!data) return truncated();
        return push_data(kind, *data);
    }

    // LONG1 and LONG4: little-endian two's complement of `n` bytes.
    bool push_long(ByteView b) {
        // An empty LONG is 0. The sign is the top bit of the last byte: {0x80} is negative,
        // negates to magnitude 0x80 and gives -128.
        if (b.empty()) return push_int(0);
        const bool negative = (b.back() & 0x80) != 0;
        Bytes magnitude(b.begin(), b.end());
        if (negative) negate_le(magnitude);
        RpcValue v = RpcValue::big_int(negative, std::move(magnitude));
        // When the value answers `as_int`, it is pushed as a plain Int; otherwise its magnitude is
        // kept in `owned_` and the node views it.
        if (const auto* i = v.as_int()) return push_int(*i);
        owned_.push_back(v.as_big_int()->magnitude);
        return push_new(data_node(RpcValueKind::BigInt, owned_.back(), negative));
    }

    bool binstring(std::size_t width) {
        // Byte strings of the older protocols load as ASCII text, as Python's unpickler loads
        // them by default.
        if (!push_sized(RpcValueKind::Bytes, width, width == 4)) return false;
        // `push_sized` just pushed the string, so the top of the stack is its node; no node is
        // added before this reference is last used.
        Node& n = nodes_[stack_.back()];
        for (auto b : n.data)
            if (b >= 0x80) return error(fmt::format("non-ASCII BINSTRING at byte {}", at_));
        // Only all-ASCII data becomes Str; any byte 0x80 or above has already failed.
        n.kind = RpcValueKind::Str;
        return true;
    }

    bool memo_put(std::uint64_t key) {
        // The memo stores the top's node index, so a later GET pushes the very same node; an
        // existing key is overwritten.
        if (!have(1)) return underflow();
        memo_[key] = stack_.back();
        return true;
    }
    bool memo_get(std::uint64_t key) {
        auto it = memo_.find(key);
        if (it == memo_.end()) return error(fmt::format("memo key {} not found", key));
        stack_.push_back(it->second);
        return true;
    }

    bool tuple_of(std::size_t n) {
        // The top `n` entries become the items in stack order: with a, b on top, TUPLE2 gives (a,
        // b).
        if (!have(n)) return underflow();
        Node t = node(RpcValueKind::Tuple);
        t.items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        return push_new(std::move(t));
    }

    bool from_mark(RpcValueKind kind) {
        Node n = node(kind);
        if (!pop_mark(n.items)) return false;
        // A DICT's items alternate key and value, so an odd count leaves a key without a value.
        if (kind == RpcValueKind::Dict && n.items.size() % 2 != 0)
            return error(fmt::format("odd number of items for DICT at byte {}", at_));
        return push_new(std::move(n));
    }

    // APPEND, SETITEM: the container is below the `n` operands, all above the innermost mark.
    bool add_to_top(RpcValueKind want, std::size_t n, std::string_view name) {
        // SETITEM needs the dict, key and value all above the innermost mark, hence `n + 1`.
        if (!have(n + 1)) return underflow();
        Node& target = nodes_[stack_[stack_.size() - n - 1]];
        if (target.kind != want)
            return error(fmt::format("{} to a non-{} at byte {}", name,
                                     want == RpcValueKind::List ? "list" : "dict", at_));
        // Items go into the node itself, so any memo entry or DUP copy of this container sees them
        // too.
        target.items.insert(target.items.end(), stack_.end() - static_cast<std::ptrdiff_t>(n),
                            stack_.end());
        stack_.resize(stack_.size() - n);
        return true;
    }

    // APPENDS, SETITEMS, ADDITEMS: the items above the innermost mark go into the container
    // just below it.
    bool add_from_mark(RpcValueKind want, std::string_view name) {
        std::vector<Index> items;
        if (!pop_mark(items)) return false;
        // The mark is removed first, so the container must lie above the next mark out, or above
        // the stack bottom.
        if (!have(1)) return underflow();
        Node& target = nodes_[stack_.back()];
        if (target.kind != want)
            return error(fmt::format("{} to a non-{} at byte {}", name,
                                     want == RpcValueKind::List   ? "list"
                                     : want == RpcValueKind::Dict ? "dict"
                                                                  : "set",
                                     at_));
        if (want == RpcValueKind::Dict && items.size() % 2 != 0)
            return error(fmt::format("odd number of items for SETITEMS at byte {}", at_));
        target.items.insert(target.items.end(), items.begin(), items.end());
        return true;
    }

    bool global() {
        auto module = take_line();
        if (!module) return truncated();
        auto name = take_line();
        if (!name) return truncated();
        // Only `_codecs encode` is accepted; it pushes a None node flagged as the placeholder
        // REDUCE looks for, and any other global is refused by name.
        if (*module != "_codecs" || *name != "encode") return refuse(op::GLOBAL);
        Node n;
        n.codecs_encode = true;
        return push_new(std::move(n));
    }

    // REDUCE is only ever `_codecs.encode(text, "latin1")`: the bytes of a protocol-2 pickle.
    bool reduce() {
        // The stack must end in the callable and then its argument tuple.
        if (!have(2)) return underflow();
        const Node& args = nodes_[stack_[stack_.size() - 1]];
        const Node& callable = nodes_[stack_[stack_.size() - 2]];
        if (!callable.codecs_encode) return refuse(op::REDUCE);
        auto text_arg = [&](std::size_t i) -> const Node* {
            const Node& n = nodes_[args.items[i]];
            return n.kind == RpcValueKind::Str ? &n : nullptr;
        };
        // The kind and size tests come before `text_arg`, whose `items[i]` needs them; both
        // arguments must be Str.
        if (args.kind != RpcValueKind::Tuple || args.items.size() != 2 || !text_arg(0) ||
            !text_arg(1))
            return error(fmt::format("unsupported arguments to _codecs.encode at byte {}", at_));
        const ByteView encoding = text_arg(1)->data;
        if (std::string_view(reinterpret_cast<const char*>(encoding.data()), encoding.size()) !=
            "latin1")
            return error(fmt::format("unsupported encoding for _codecs.encode at byte {}", at_));
        auto bytes = latin1_from_utf8(text_arg(0)->data);
        if (!bytes) return error(fmt::format("text beyond Latin-1 at byte {}", at_));
        // `args` and `callable` refer into `nodes_`; every read through them happens before
        // `push_new` can grow the vector and move them.
        stack_.resize(stack_.size() - 2);
        owned_.push_back(std::move(*bytes));
        return push_new(data_node(RpcValueKind::Bytes, owned_.back()));
    }

    bool refuse(std::uint8_t code) {
        const std::string_view name = refused_name(code);
        if (name.empty())
            return error(fmt::format("unsupported opcode 0x{:02x} at byte {}", code, at_));
        return error(fmt::format("unsupported opcode {} (0x{:02x}) at byte {}", name, code, at_));
    }

    // Runs one opcode and its operands; false means `error_` holds the reason and the read stops.
    bool step(std::uint8_t code) {
        switch (code) {
            case op::PROTO: {
                auto v = take_le(1);
                if (!v) return truncated();
                // PROTO may appear again later and is checked each time; only versions 2 to 5
                // pass.
                if (*v < 2 || *v > 5) return error(fmt::format("unsupported protocol {}", *v));
                return true;
            }
            case op::FRAME: {
                // Only a hint for buffered readers; the frame must still be there.
                auto len = take_le(8);
                if (!len) return truncated();
                // The length is only checked against the rest of the input; the bytes are not
                // consumed, so the opcodes inside run as usual.
                if (*len > in_.size() - pos_) return truncated();
                return true;
            }
            case op::MARK:
                // A mark is the stack height at this point; items pushed after it are what the
                // next TUPLE, LIST, DICT, APPENDS and the like collect.
                marks_.push_back(stack_.size());
                return true;
            case op::POP:
                // With nothing above the innermost mark, POP discards that mark instead of an
                // item.
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                    return true;
                }
                if (!have(1)) return underflow();
                stack_.pop_back();
                return true;
            case op::POP_MARK: {
                std::vector<Index> dropped;
                return pop_mark(dropped);
            }
            case op::DUP:
                if (!have(1)) return underflow();
                stack_.push_back(stack_.back());
                return true;

            case op::NONE:
                return push_new(Node{});
            case op::NEWTRUE:
            case op::NEWFALSE:
                return push_new(data_node(RpcValueKind::Bool, {}, code == op::NEWTRUE));
            case op::BININT1:
            case op::BININT2: {
                // Unsigned: BININT1 gives 0 to 255, BININT2 gives 0 to 65535.
                auto v = take_le(code == op::BININT1 ? 1 : 2);
                if (!v) return truncated();
                return push_int(static_cast<std::int64_t>(*v));
            }
            case op::BININT: {
                auto v = take_le(4);
                if (!v) return truncated();
                // Signed 32-bit: FF FF FF FF gives -1.
                return push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
            }
            case op::LONG1:
            case op::LONG4: {
                auto n = take_le(code == op::LONG1 ? 1 : 4);
                if (!n) return truncated();
                // A LONG4 length with the top bit set would be negative as a signed 32-bit count.
                if (code == op::LONG4 && (*n & 0x80000000u) != 0)
                    return error(fmt::format("negative length at byte {}", at_));
                auto b = take(*n);
                if (!b) return truncated();
                return push_long(*b);
            }
            case op::BINFLOAT: {
                auto b = take(8);
                if (!b) return truncated();
                std::uint64_t bits = 0;
                // Big-endian, unlike the integer operands: 3F F0 00 00 00 00 00 00 gives 1.0.
                for (auto x : *b)
                    bits = bits << 8 | x;
                Node n = node(RpcValueKind::Float);
                n.number = std::bit_cast<double>(bits);
                return push_new(std::move(n));
            }

            case op::SHORT_BINBYTES:
                return push_sized(RpcValueKind::Bytes, 1);
            case op::BINBYTES:
                return push_sized(RpcValueKind::Bytes, 4);
            case op::BINBYTES8:
            // A bytearray loads as plain Bytes.
            case op::BYTEARRAY8:
                return push_sized(RpcValueKind::Bytes, 8);
            case op::SHORT_BINUNICODE:
                return push_sized(RpcValueKind::Str, 1);
            case op::BINUNICODE:
                return push_sized(RpcValueKind::Str, 4);
            case op::BINUNICODE8:
                return push_sized(RpcValueKind::Str, 8);
            case op::SHORT_BINSTRING:
                return binstring(1);
            case op::BINSTRING:
                return binstring(4);

            case op::EMPTY_LIST:
                return push_new(node(RpcValueKind::List));
            case op::EMPTY_TUPLE:
                return push_new(node(RpcValueKind::Tuple));
            case op::EMPTY_DICT:
                return push_new(node(RpcValueKind::Dict));
            case op::EMPTY_SET:
                return push_new(node(RpcValueKind::Set));
            case op::TUPLE1:
                return tuple_of(1);
            case op::TUPLE2:
                return tuple_of(2);
            case op::TUPLE3:
                return tuple_of(3);
            case op::TUPLE:
                return from_mark(RpcValueKind::Tuple);
            case op::LIST:
                return from_mark(RpcValueKind::List);
            case op::DICT:
                return from_mark(RpcValueKind::Dict);
            case op::FROZENSET:
                return from_mark(RpcValueKind::FrozenSet);
            case op::APPEND:
                return add_to_top(RpcValueKind::List, 1, "APPEND");
            case op::SETITEM:
                return add_to_top(RpcValueKind::Dict, 2, "SETITEM");
            case op::APPENDS:
                return add_from_mark(RpcValueKind::List, "APPENDS");
            case op::SETITEMS:
                return add_from_mark(RpcValueKind::Dict, "SETITEMS");
            case op::ADDITEMS:
                return add_from_mark(RpcValueKind::Set, "ADDITEMS");

            case op::BINPUT:
            case op::LONG_BINPUT: {
                auto key = take_le(code == op::BINPUT ? 1 : 4);
                if (!key) return truncated();
                return memo_put(*key);
            }
            case op::MEMOIZE:
                // The key is the number of memo entries so far: 0, 1, 2 and on when MEMOIZE alone
                // fills the memo.
                return memo_put(memo_.size());
            case op::BINGET:
            case op::LONG_BINGET: {
                auto key = take_le(code == op::BINGET ? 1 : 4);
                if (!key) return truncated();
                return memo_get(*key);
            }

            case op::GLOBAL:
                return global();
            case op::REDUCE:
                return reduce();
            default:
                return refuse(code);
        }
    }

    // ---- building the result, following shared references as copies

    using Built = std::expected<RpcValue, PickleError>;

    std::unexpected<PickleError> build_error(std::string text) {
        return std::unexpected(PickleError{std::move(text)});
    }

    // The value of node `index`; `hashable` tells whether it may serve as a key, found on the
    // way up so that no subtree is walked twice.
    Built build(Index index, std::uint32_t depth, bool& hashable) {
        // `values_` counts every visit, repeats through shared nodes included: a list whose two
        // items are the same memoized 1000-element list of scalars counts 1 + 2 × 1001 = 2003.
        if (++values_ > kPickleMaxValues)
            return build_error(fmt::format("more than {} values", kPickleMaxValues));
        // Nodes are not added any more, so the reference stays valid.
        const Node& n = nodes_[index];
        // A `_codecs encode` node that REDUCE never consumed cannot become a value.
        if (n.codecs_encode) return build_error("_codecs.encode left without its call");
        // Every scalar kind is hashable; containers reset this below.
        hashable = true;
        switch (n.kind) {
            case RpcValueKind::None:
                return RpcValue::none();
            case RpcValueKind::Bool:
                return RpcValue::boolean(n.flag);
            case RpcValueKind::Int:
                return RpcValue::integer(n.integer);
            case RpcValueKind::Float:
                return RpcValue::floating(n.number);
            case RpcValueKind::BigInt:
            case RpcValueKind::Bytes:
            case RpcValueKind::Str: {
                // The byte count is cumulative over the whole build, so text reached twice through
                // the memo counts twice.
                data_bytes_ += n.data.size();
                if (data_bytes_ > kPickleMaxDataBytes)
                    return build_error(
                        fmt::format("more than {} bytes of data", kPickleMaxDataBytes));
                if (n.kind == RpcValueKind::Bytes) return RpcValue::bytes(n.data);
                if (n.kind == RpcValueKind::BigInt)
                    return RpcValue::big_int(n.flag, vorlane_core::to_bytes(n.data));
                return RpcValue::str(
                    std::string(reinterpret_cast<const char*>(n.data.data()), n.data.size()));
            }
            default:
                break;
        }

        // Depth is checked for containers only, the root being depth 0. This check also ends a
        // cycle, such as a list appended to itself with DUP and APPEND, since `build` copies
        // rather than shares.
        if (depth >= kPickleMaxDepth)
            return build_error(fmt::format("nesting deeper than {}", kPickleMaxDepth));
        const bool set = n.kind == RpcValueKind::Set || n.kind == RpcValueKind::FrozenSet;
        const bool dict = n.kind == RpcValueKind::Dict;
        // Tuple and FrozenSet stay hashable only while every item is; List, Set and Dict never
        // are.
        hashable = n.kind == RpcValueKind::Tuple || n.kind == RpcValueKind::FrozenSet;
        RpcValue::Items items;
        items.reserve(n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            bool item_hashable = false;
            auto v = build(n.items[i], depth + 1, item_hashable);
            if (!v) return v;
            if (!item_hashable) {
                if (set) return build_error("unhashable set element");
                // Even positions are keys: {(1, [2]): 3} fails, as its tuple key holds a list.
                if (dict && i % 2 == 0) return build_error("unhashable dict key");
                hashable = false;
            }
            items.push_back(std::move(*v));
        }
        switch (n.kind) {
            case RpcValueKind::List:
                return RpcValue::list(std::move(items));
            case RpcValueKind::Tuple:
                return RpcValue::tuple(std::move(items));
            case RpcValueKind::Set:
                return RpcValue::set(std::move(items));
            case RpcValueKind::FrozenSet:
                return RpcValue::frozen_set(std::move(items));
            default:
                break;
        }
        RpcValue::Entries pairs;
        pairs.reserve(items.size() / 2);
        // Every path that fills a Dict node adds whole pairs, so the items have an even count
        // here.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            pairs.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        return RpcValue::dict(std::move(pairs));
    }

    ByteView in_;
    std::size_t pos_ = 0;
    std::size_t at_ = 0;  // offset of the opcode being run
    // The reason for the last failure, read by `fail`.
    std::string error_;

    std::vector<Node> nodes_;
    // Indices into `nodes_`; the same index may appear several times.
    std::vector<Index> stack_;
    // Stack heights at each open MARK, innermost last.
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, Index> memo_;
    // Bytes the input does not hold as such (decoded protocol-2 byte strings, big-integer
    // magnitudes); a deque keeps them in place as it grows.
    std::deque<Bytes> owned_;

    // Totals over the whole `build`, checked against `kPickleMaxValues` and `kPickleMaxDataBytes`.
    std::uint32_t values_ = 0;
    std::uint64_t data_bytes_ = 0;
};

// ---- writer

class Writer {
public:
    // Always protocol 3: PROTO, version 3, the value, STOP. On failure the partial output is
    // dropped and only the reason is returned.
    std::expected<Bytes, PickleError> run(const RpcValue& v) {
        out_.reserve(128);
        out_.push_back(op::PROTO);
        out_.push_back(3);
        if (!write(v, 0)) return std::unexpected(PickleError{std::move(error_)});
        out_.push_back(op::STOP);
        return std::move(out_);
    }

private:
    void put(std::uint8_t b) { out_.push_back(b); }
    // Little-endian in `n` bytes: 300 with `n` 2 gives 2C 01.
    void put_le(std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void put_bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void put_text(std::string_view s) { put_bytes(vorlane_core::as_bytes(s)); }

    bool sized(std::uint8_t code, ByteView data) {
        // A 4-byte length cannot describe 4 GiB or more, so such data fails the whole write.
        if (data.size() > 0xFFFFFFFFu) {
            error_ = "text or bytes of 4 GiB or more";
            return false;
        }
        put(code);
        put_le(data.size(), 4);
        put_bytes(data);
        return true;
    }

    // LONG1 or LONG4 with the shortest two's complement of the number.
    void write_long(bool negative, ByteView magnitude) {
        // Drops high zero bytes, then adds a sign byte where the top bit disagrees: +128 becomes
        // {0x80, 0x00}, -128 becomes {0x80}, -129 becomes {0x7F, 0xFF}, and zero becomes no bytes.
        Bytes b(magnitude.begin(), magnitude.end());
        while (!b.empty() && b.back() == 0)
            b.pop_back();
        if (!b.empty()) {
            if (negative) {
                negate_le(b);
                if ((b.back() & 0x80) == 0) b.push_back(0xFF);
            } else if ((b.back() & 0x80) != 0) {
                b.push_back(0x00);
            }
        }
        // LONG1 holds a one-byte count, so 256 bytes or more take LONG4.
        if (b.size() < 256) {
            put(op::LONG1);
            put(static_cast<std::uint8_t>(b.size()));
        } else {
            put(op::LONG4);
            put_le(b.size(), 4);
        }
        put_bytes(b);
    }

    void write_int(std::int64_t i) {
        // Smallest form first: 0 to 255 as BININT1, up to 65535 as BININT2, any other signed
        // 32-bit value as BININT (so -1 is FF FF FF FF), the rest as LONG.
        if (i >= 0 && i < 0x100) {
            put(op::BININT1);
            put(static_cast<std::uint8_t>(i));
        } else if (i >= 0 && i < 0x10000) {
            put(op::BININT2);
            put_le(static_cast<std::uint64_t>(i), 2);
        } else if (i >= INT32_MIN && i <= INT32_MAX) {
            put(op::BININT);
            put_le(static_cast<std::uint32_t>(static_cast<std::int32_t>(i)), 4);
        } else {
            const bool negative = i < 0;
            // `0 - u` gives the magnitude even for the int64 minimum, 2^63, which negating the
            // signed value could not.
            std::uint64_t m =
                negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
            std::uint8_t mag[8];
            for (auto& b : mag) {
                b = static_cast<std::uint8_t>(m);
                m >>= 8;
            }
            write_long(negative, mag);
        }
    }

    bool write_items(const RpcValue::Items& items, std::uint32_t depth) {
        for (const auto& item : items)
            if (!write(item, depth)) return false;
        return true;
    }

    // EMPTY_LIST, then its items with APPEND or MARK ... APPENDS.
    bool write_list(const RpcValue::Items& items, std::uint32_t depth) {
        // [a] becomes EMPTY_LIST a APPEND; [a, b] becomes EMPTY_LIST MARK a b APPENDS.
        put(op::EMPTY_LIST);
        if (items.empty()) return true;
        if (items.size() > 1) put(op::MARK);
        if (!write_items(items, depth)) return false;
        put(items.size() > 1 ? op::APPENDS : op::APPEND);
        return true;
    }

    bool write(const RpcValue& v, std::uint32_t depth) {
        // Scalars are written at any depth; only containers count toward `kPickleMaxDepth`.
        switch (v.kind()) {
            case RpcValueKind::None:
                put(op::NONE);
                return true;
            case RpcValueKind::Bool:
                put(*v.as_bool() ? op::NEWTRUE : op::NEWFALSE);
                return true;
            case RpcValueKind::Int:
                write_int(*v.as_int());
                return true;
            case RpcValueKind::BigInt:
                write_long(v.as_big_int()->negative, v.as_big_int()->magnitude);
                return true;
            case RpcValueKind::Float:
                put(op::BINFLOAT);
                // Most significant byte first, matching the reader's BINFLOAT.
                for (std::size_t i = 8; i-- > 0;)
                    put(static_cast<std::uint8_t>(std::bit_cast<std::uint64_t>(*v.as_float()) >>
                                                  (8 * i)));
                return true;
            case RpcValueKind::Bytes:
                if (v.as_bytes()->size() < 0x100) {
                    put(op::SHORT_BINBYTES);
                    put(static_cast<std::uint8_t>(v.as_bytes()->size()));
                    put_bytes(*v.as_bytes());
                    return true;
                }
                return sized(op::BINBYTES, *v.as_bytes());
            case RpcValueKind::Str:
                // Text always uses BINUNICODE, even when short.
                return sized(op::BINUNICODE, vorlane_core::as_bytes(*v.as_str()));
            default:
                break;
        }

        if (depth >= kPickleMaxDepth) {
            error_ = fmt::format("nesting deeper than {}", kPickleMaxDepth);
            return false;
        }
        ++depth;
        switch (v.kind()) {
            case RpcValueKind::List:
                return write_list(*v.items(), depth);
            case RpcValueKind::Tuple: {
                const auto& items = *v.items();
                if (items.empty()) {
                    put(op::EMPTY_TUPLE);
                    return true;
                }
                if (items.size() > 3) put(op::MARK);
                if (!write_items(items, depth)) return false;
                // Indexed by size 1 to 3; entry 0 is never used, as the empty tuple has returned
                // above.
                static constexpr std::uint8_t kSmall[4] = {0, op::TUPLE1, op::TUPLE2, op::TUPLE3};
                put(items.size() > 3 ? op::TUPLE : kSmall[items.size()]);
                return true;
            }
            case RpcValueKind::Set:
            case RpcValueKind::FrozenSet:
                // Protocol 3 has no set opcodes: a call of the type on a list of the items.
                put(op::GLOBAL);
                put_text(v.kind() == RpcValueKind::Set ? "builtins\nset\n"
                                                       : "builtins\nfrozenset\n");
                if (!write_list(*v.items(), depth)) return false;
                put(op::TUPLE1);
                put(op::REDUCE);
                return true;
            default:
                break;
        }
        // Only Dict is left, every other kind having returned above.
        const auto& entries = *v.entries();
        put(op::EMPTY_DICT);
        // An empty dict is EMPTY_DICT alone; one entry uses SETITEM, more use MARK and SETITEMS.
        if (entries.empty()) return true;
        if (entries.size() > 1) put(op::MARK);
        // Each key and value in order, one level deeper; the first failure stops the write.
        for (const auto& [key, value] : entries)
            if (!write(key, depth) || !write(value, depth)) return false;
        put(entries.size() > 1 ? op::SETITEMS : op::SETITEM);
        return true;
    }

    Bytes out_;
    std::string error_;
};

}  // namespace

// Each call uses a new Reader, so nothing carries over between inputs.
std::expected<RpcValue, PickleError> read_pickle(ByteView data) {
    return Reader(data).run();
}

std::expected<Bytes, PickleError> write_pickle(const RpcValue& value) {
    return Writer().run(value);
}

}  // namespace vorlane_std::rpc
