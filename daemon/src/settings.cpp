/*
 * Turns the parsed command line and the config file into one DaemonSettings in three passes.
 * First, PELMARD_READ reads and checks the keys in a fixed order and returns the first failing
 * read. Next, the unit conversions run with overflow and zero checks. Last, each field takes the
 * option if one was given, else the key, else its default. Most keys are read and checked even
 * when an option overrides them, so a bad key still fails. The start-up also calls
 * kilobytes_to_bytes on its own for the store's byte limit.
 */
#include "daemon/src/settings.hpp"

#include <algorithm>
#include <limits>

namespace pelmard {

namespace {

// The overflow checks compare against this value divided by the factor, so a product is formed
// only once it is known to fit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// `value` × `factor`, or an invalid value for the key when the product leaves 64 bits: a
// wrapped product would turn a huge limit into a tiny one.
std::expected<std::uint64_t, ConfigError> scaled(std::uint64_t value, std::uint64_t factor,
                                                 std::string_view section, std::string_view key,
                                                 const DaemonConfig& config) {
    // Dividing first keeps the test itself from overflowing, and factor must be nonzero; the
    // callers here pass only 60 or 1000. With 60 the bound is 307445734561825860, so
    // 307445734561825861 minutes is refused. With 1000 the bound is 18446744073709551, which still
    // converts to 18446744073709551000.
    if (value > kMax / factor)
        return std::unexpected(ConfigError::invalid_value(std::string(section), std::string(key),
                                                          config.get(section, key).value_or("")));
    return value * factor;
}

// Builds the same InvalidValue error as any other bad key. The caller picks the shown text: the
// key's raw text for a config value, or "0" for the option.
ConfigError zero_interval(std::string_view section, std::string_view key, std::string value) {
    return ConfigError::invalid_value(std::string(section), std::string(key), std::move(value));
}

}  // namespace

// Saturates instead of wrapping. 500000 kB gives 500000000 bytes, while any count above
// 18446744073709551 gives the 64-bit maximum rather than a small wrapped number.
std::uint64_t kilobytes_to_bytes(std::uint64_t kb) {
    return kb > kMax / 1000 ? kMax : kb * 1000;
}

// The option wins even when the config also names a program; with neither, the result is empty.
std::optional<std::string> merge_on_inbound(const Args& args, const DaemonConfig& config) {
    if (args.on_inbound) return args.on_inbound;
    return config.get("umbel", "on_inbound");
}

std::expected<DaemonSettings, ConfigError> build_settings(const Args& args,
                                                          const DaemonConfig& config) {
    DaemonSettings s;
// Declares `var` as the read's result and returns its error at once, so the order of the reads
// below decides which bad key is reported when several are bad. A result that passes holds an
// optional that is empty when the key is absent, hence the double dereferences later.
#define PELMARD_READ(var, call) \
    auto var = call;            \
    if (!var) return std::unexpected(var.error());

    constexpr std::string_view P = "propagation";
    constexpr std::string_view U = "umbel";

    PELMARD_READ(enable_node, config.get_bool(P, "enable_node"));
    // Only an explicit false is refused, and its error shows an explanatory sentence in place of
    // the written value. An absent or true key passes, and an unreadable one has already failed in
    // the read.
    if (*enable_node && !**enable_node)
        return std::unexpected(ConfigError::invalid_value(
            "propagation", "enable_node",
            "no (pelmard is the propagation node; for a mailbox-only daemon use umbeld, or corvix "
            "for a client)"));

    s.node_name = args.name ? args.name : config.get(P, "node_name");

    PELMARD_READ(announce_interval, config.get_uint(P, "announce_interval"));
    PELMARD_READ(autopeer, config.get_bool(P, "autopeer"));
    PELMARD_READ(autopeer_maxdepth, config.get_byte(P, "autopeer_maxdepth"));
    PELMARD_READ(storage_limit, config.get_uint(P, "message_storage_limit"));
    PELMARD_READ(message_max, config.get_uint(P, "propagation_message_max_accepted_size"));
    PELMARD_READ(transfer_max, config.get_uint(P, "propagation_transfer_max_accepted_size"));
    PELMARD_READ(sync_max, config.get_uint(P, "propagation_sync_max_accepted_size"));
    PELMARD_READ(cost_target, config.get_byte(P, "propagation_stamp_cost_target"));
    PELMARD_READ(cost_flexibility, config.get_byte(P, "propagation_stamp_cost_flexibility"));
    PELMARD_READ(peering_cost, config.get_byte(P, "peering_cost"));
    PELMARD_READ(remote_cost_max, config.get_byte(P, "remote_peering_cost_max"));
    PELMARD_READ(max_peers, config.get_uint(P, "max_peers"));

    // Option values replace the config list entirely, and the static_peers key is then not read at
    // all. Each value is trimmed of spaces and tabs and skipped when empty, so " <hash> ", "",
    // "<hash>" yields two peers.
    if (!args.static_peers.empty()) {
        for (const auto& value : args.static_peers) {
            std::string_view v = value;
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            if (v.empty()) continue;
            auto h = parse_hash(v);
            // The error quotes the trimmed text of the one bad value, not the whole option.
            if (!h)
                return std::unexpected(
                    ConfigError::invalid_value("propagation", "static_peers", std::string(v)));
            s.static_peers.emplace_back(h->bytes);
        }
    } else {
        PELMARD_READ(static_peers, config.get_hash_list(P, "static_peers"));
        if (*static_peers)
            for (const auto& h : **static_peers)
                s.static_peers.emplace_back(h.bytes);
    }

    // The option can only turn the flag on; when it is given, the config key is left unread.
    if (args.from_static_only) {
        s.from_static_only = true;
    } else {
        PELMARD_READ(from_static_only, config.get_bool(P, "from_static_only"));
        s.from_static_only = from_static_only->value_or(false);
    }

    PELMARD_READ(inbound_syncs, config.get_uint(P, "max_inbound_syncs"));
    PELMARD_READ(auth_required, config.get_bool(P, "auth_required"));
    PELMARD_READ(control_allowed, config.get_hash_list(P, "control_allowed"));
    s.display_name = config.get(U, "display_name").value_or("Anonymous Peer");
    PELMARD_READ(umbel_at_start, config.get_bool(U, "announce_at_start"));
    PELMARD_READ(umbel_interval, config.get_uint(U, "announce_interval"));
    PELMARD_READ(umbel_stamp_cost, config.get_byte(U, "stamp_cost"));
    PELMARD_READ(delivery_max, config.get_uint(U, "delivery_transfer_max_accepted_size"));
    s.on_inbound = merge_on_inbound(args, config);
    PELMARD_READ(loglevel, config.get_uint("logging", "loglevel"));
#undef PELMARD_READ

    // The unit conversions, each bounded.
    if (*announce_interval) {
        auto secs = scaled(**announce_interval, 60, P, "announce_interval", config);
        if (!secs) return std::unexpected(secs.error());
        if (*secs == 0)
            return std::unexpected(
                zero_interval(P, "announce_interval", *config.get(P, "announce_interval")));
        if (!args.announce_interval_secs) s.announce_interval_secs = *secs;
    }
    // The option is already in seconds and is not scaled, but zero is refused here too, with "0"
    // as the shown value.
    if (args.announce_interval_secs) {
        if (*args.announce_interval_secs == 0)
            return std::unexpected(zero_interval(P, "announce_interval", "0"));
        s.announce_interval_secs = *args.announce_interval_secs;
    }
    // Scaled by 1000: 200 becomes 200000 kB. The option, already in kilobytes, replaces the result
    // afterwards, but only after the key has passed its own check.
    if (*storage_limit) {
        auto kb = scaled(**storage_limit, 1000, P, "message_storage_limit", config);
        if (!kb) return std::unexpected(kb.error());
        s.store_limit_kb = *kb;
    }
    if (args.store_limit_kb) s.store_limit_kb = *args.store_limit_kb;
    // The mailbox interval has no overriding option: 3 becomes 180 seconds, and the field stays
    // empty when the key is absent.
    if (*umbel_interval) {
        auto secs = scaled(**umbel_interval, 60, U, "announce_interval", config);
        if (!secs) return std::unexpected(secs.error());
        if (*secs == 0)
            return std::unexpected(
                zero_interval(U, "announce_interval", *config.get(U, "announce_interval")));
        s.umbel_announce_interval_secs = *secs;
    }

    // The option comes first, then propagation_message_max_accepted_size, then
    // propagation_transfer_max_accepted_size. With the two keys at 256 and 300, the result is 256.
    s.transfer_limit_kb = args.transfer_limit_kb ? *args.transfer_limit_kb
                          : *message_max         ? **message_max
                                                 : transfer_max->value_or(4);
    s.sync_limit_kb = args.sync_limit_kb ? *args.sync_limit_kb : sync_max->value_or(32);
    s.max_peers = args.max_peers ? *args.max_peers : max_peers->value_or(20);
    // A config value of 0 is raised to 1, but an option of 0 is kept as given.
    s.max_inbound_syncs = args.max_inbound_syncs
                              ? *args.max_inbound_syncs
                              : (*inbound_syncs ? std::max<std::uint64_t>(**inbound_syncs, 1) : 3);
    // These fallbacks repeat the member defaults of DaemonSettings. The settings test compares an
    // empty build with a default-constructed value, so the two must change together.
    s.delivery_transfer_max_accepted_size = delivery_max->value_or(1000);
    s.loglevel = loglevel->value_or(4);
    s.autopeer = args.autopeer ? *args.autopeer : autopeer->value_or(true);
    s.auth_required = auth_required->value_or(false);
    s.umbel_announce_at_start = umbel_at_start->value_or(false);
    s.autopeer_maxdepth =
        args.autopeer_maxdepth ? *args.autopeer_maxdepth : autopeer_maxdepth->value_or(4);
    s.propagation_stamp_cost_target = args.stamp_cost ? *args.stamp_cost : cost_target->value_or(0);
    s.propagation_stamp_cost_flexibility = cost_flexibility->value_or(3);
    s.peering_cost = args.peering_cost ? *args.peering_cost : peering_cost->value_or(0);
    s.remote_peering_cost_max = args.remote_peering_cost_max ? *args.remote_peering_cost_max
                                                             : remote_cost_max->value_or(26);
    // A key of 0 is raised to 1; when the key is absent, the cost is 12.
    s.stamp_cost = *umbel_stamp_cost ? std::max<std::uint8_t>(**umbel_stamp_cost, 1) : 12;
    // Moved, since the read result is not used again; when the key is absent, the list stays
    // empty.
    if (*control_allowed) s.control_allowed = std::move(**control_allowed);
    return s;
}

}  // namespace pelmard
