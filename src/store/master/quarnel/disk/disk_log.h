// Log lines of the disk subsystem that storage nodes cause: refused or
// mismatched requests, which name the caller, and disks' liveness changes.
// They are limited per call site, since a stale or misbehaving storage node
// can cause thousands of them a second.
#pragma once

#include "orvo_log.h"
#include "store/master/quarnel/env/peer_line_limit.h"

// At most kPeerLineBurst lines per kPeerLineWindowSecs per call site on the
// thread that writes them (all of them run on the update thread).
#define QN_REFUSAL_LOG(severity)                                                          \
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, severity,                                 \
                 ::dovex::orvo::store::qn::kPeerLineWindowSecs,                           \
                 ::dovex::orvo::store::qn::kPeerLineBurst)

// A line about one disk's liveness, which storage nodes cause once per disk
// and state change. A disk in the tree (`in_tree`, asked only when the line's
// level is written) keeps every line; those of a disk that no root holds are
// limited as QN_REFUSAL_LOG's are, since a node may register thousands and
// take them up and down at will.
#define QN_DISK_LOG(in_tree, severity)                                                    \
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, severity,                                 \
                 (in_tree) ? 0 : ::dovex::orvo::store::qn::kPeerLineWindowSecs,          \
                 ::dovex::orvo::store::qn::kPeerLineBurst)
