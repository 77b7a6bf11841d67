// The plain data of the BLE main task: the interface's shared records, the peer rules, the
// link table, the churn ledger, the scan window and dial queue, the per-address maps and the
// sighting handling. Nothing here does I/O; every operation takes the time as an argument.
#pragma once

#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/churn_ledger.hpp"
#include "std/src/interfaces/ble/links/events.hpp"
#include "std/src/interfaces/ble/links/layout.hpp"
#include "std/src/interfaces/ble/links/link_table.hpp"
#include "std/src/interfaces/ble/links/peer_maps.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"
#include "std/src/interfaces/ble/links/scan_window.hpp"
#include "std/src/interfaces/ble/links/settings.hpp"
#include "std/src/interfaces/ble/links/sighting.hpp"
