#pragma once
// The named notices, by the family of data they report:
//   rt_card  "CARD"  3        card state texts of a receiver line
//   rt_event "EVENT" 1, 3     one event's workstation line (new, changed)
//   rt_ident "IDENT" 1, 2, 3  station rows (TCP/rt_ident.h)
//   rt_note  "NOTE"  1        a due reminder
//   rt_sub   "SUB"   1, 3, 4  a subscriber added, changed or moved (TCP/rt_sub.h)
//   rt_test  "TEST"  3        changed rows of the test table
//   rt_zone  "ZONE"  1, 2, 3  partition rows
#include "TCP/rt_baseObject.h"
#include "TCP/rt_ident.h"
#include "TCP/rt_sub.h"

inline constexpr char rt_cardName[] = "CARD";
inline constexpr char rt_eventName[] = "EVENT";
inline constexpr char rt_noteName[] = "NOTE";
inline constexpr char rt_testName[] = "TEST";
inline constexpr char rt_zoneName[] = "ZONE";

using rt_card = rt_named<rt_cardName>;
using rt_event = rt_named<rt_eventName>;
using rt_note = rt_named<rt_noteName>;
using rt_test = rt_named<rt_testName>;
using rt_zone = rt_named<rt_zoneName>;
