/*
 * Implements the operations declared for the D-Bus value tree. Two visitors walk a Value's
 * variant, one building its D-Bus signature and one a log rendering, and both recurse through
 * arrays, structs, dictionaries and variants by calling the public functions again. Helpers build
 * the common shapes (a variant, "as", "a{sv}"), and unwrap, get_if and dict_find read values back
 * through any number of variant layers. UnixFd keeps its descriptor in a shared int, so release on
 * one copy stops every copy from closing it.
 */
#include "std/src/dbus/value.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace vorlane_std::dbus {

UnixFd::UnixFd(int fd) {
    // A negative fd leaves fd_ empty, so get() reports -1 and release() returns -1 without
    // touching anything.
    if (fd >= 0)
        fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
            // The deleter reads the shared int only at destruction, so after a release() has set
            // it to -1 the close is skipped for every copy.
            if (*p >= 0) ::close(*p);
            delete p;
        });
}

int UnixFd::release() {
    if (!fd_) return -1;
    // Writes -1 into the shared int rather than resetting fd_, so all copies see the hand-over and
    // their get() returns -1 afterwards.
    return std::exchange(*fd_, -1);
}

namespace {

struct SignatureOf {
    std::string operator()(std::uint8_t) const { return "y"; }
    std::string operator()(bool) const { return "b"; }
    std::string operator()(std::int16_t) const { return "n"; }
    std::string operator()(std::uint16_t) const { return "q"; }
    std::string operator()(std::int32_t) const { return "i"; }
    std::string operator()(std::uint32_t) const { return "u"; }
    std::string operator()(std::int64_t) const { return "x"; }
    std::string operator()(std::uint64_t) const { return "t"; }
    std::string operator()(double) const { return "d"; }
    std::string operator()(const std::string&) const { return "s"; }
    std::string operator()(const ObjectPath&) const { return "o"; }
    std::string operator()(const Signature&) const { return "g"; }
    std::string operator()(const UnixFd&) const { return "h"; }
    std::string operator()(const Bytes&) const { return "ay"; }
    // Arrays carry their element signature, so an empty array of strings still yields "as" rather
    // than a bare "a".
    std::string operator()(const ArrayValue& a) const { return "a" + a.element_signature; }
    std::string operator()(const StructValue& s) const {
        std::string out = "(";
        // Field signatures are joined in order: a struct of an int32 and a string gives "(is)",
        // and an empty struct gives "()".
        for (const auto& f : s.fields)
            out += signature_of(f);
        return out + ")";
    }
    std::string operator()(const DictValue& d) const {
        return "a{" + d.key_signature + d.value_signature + "}";
    }
    std::string operator()(const VariantValue&) const { return "v"; }
};

}  // namespace

std::string signature_of(const Value& value) {
    return std::visit(SignatureOf{}, value.v);
}

Value variant(Value inner) {
    // The inner value moves into a shared const node, so copying the variant shares that node
    // rather than duplicating the tree.
    return VariantValue{std::make_shared<const Value>(std::move(inner))};
}

Value string_array(const std::vector<std::string>& texts) {
    ArrayValue a{"s", {}};
    a.items.reserve(texts.size());
    for (const auto& t : texts)
        a.items.emplace_back(t);
    return a;
}

Value property_dict(std::vector<std::pair<std::string, Value>> entries) {
    DictValue d{"s", "v", {}};
    d.entries.reserve(entries.size());
    for (auto& [k, v] : entries)
        d.entries.push_back(DictEntry{Value(std::move(k)), variant(std::move(v))});
    return d;
}

const Value& unwrap(const Value& value) {
    const Value* v = &value;
    // Follows nested variants down to a non-variant; a variant whose inner is null ends the walk,
    // and that variant itself is returned.
    while (const auto* var = std::get_if<VariantValue>(&v->v)) {
        if (!var->inner) break;
        v = var->inner.get();
    }
    return *v;
}

const Value* dict_find(const Value& dict, std::string_view key) {
    // get_if unwraps the dict argument through variants; entries are then scanned in order,
    // non-string keys are passed over, and the first string key equal to key wins.
    const auto* d = get_if<DictValue>(dict);
    if (!d) return nullptr;
    for (const auto& e : d->entries) {
        const auto* k = std::get_if<std::string>(&e.key.v);
        if (k && *k == key) return &e.value;
    }
    return nullptr;
}

namespace {

struct TextOf {
    // The uint8_t and bool overloads are exact non-template matches, so they win over the
    // arithmetic template, which covers the other integer types and double.
    std::string operator()(std::uint8_t b) const { return fmt::format("byte {}", b); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    template <class I>
    requires std::is_arithmetic_v<I> std::string operator()(I i) const {
        return fmt::format("{}", i);
    }
    std::string operator()(const std::string& s) const { return fmt::format("'{}'", s); }
    std::string operator()(const ObjectPath& p) const {
        return fmt::format("objpath '{}'", p.path);
    }
    std::string operator()(const Signature& s) const { return fmt::format("sig '{}'", s.text); }
    std::string operator()(const UnixFd& f) const { return fmt::format("fd {}", f.get()); }
    std::string operator()(const Bytes& b) const {
        // Each byte is printed as two hex digits separated by spaces: {1, 255} gives "bytes [01
        // ff]".
        return fmt::format("bytes [{:02x}]", fmt::join(b, " "));
    }
    std::string operator()(const ArrayValue& a) const {
        std::vector<std::string> parts;
        for (const auto& i : a.items)
            parts.push_back(to_text(i));
        return fmt::format("[{}]", fmt::join(parts, ", "));
    }
    std::string operator()(const StructValue& s) const {
        std::vector<std::string> parts;
        for (const auto& i : s.fields)
            parts.push_back(to_text(i));
        return fmt::format("({})", fmt::join(parts, ", "));
    }
    std::string operator()(const DictValue& d) const {
        std::vector<std::string> parts;
        for (const auto& e : d.entries)
            parts.push_back(fmt::format("{}: {}", to_text(e.key), to_text(e.value)));
        return fmt::format("{{{}}}", fmt::join(parts, ", "));
    }
    std::string operator()(const VariantValue& v) const {
        // A variant with a null inner renders as "<>" instead of being dereferenced.
        return v.inner ? fmt::format("<{}>", to_text(*v.inner)) : "<>";
    }
};

}  // namespace

std::string to_text(const Value& value) {
    return std::visit(TextOf{}, value.v);
}

}  // namespace vorlane_std::dbus
