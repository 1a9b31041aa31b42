// Log lines of the disk subsystem about refused or mismatched requests: they
// name the caller and are limited per call site, since a stale or misbehaving
// storage node can send thousands of them a second.
#pragma once

#include "orvo_log.h"
#include "store/master/quarnel/peer_line_limit.h"

// At most kPeerLineBurst lines per kPeerLineWindowSecs per call site on the
// thread that writes them (all of them run on the update thread).
#define QN_REFUSAL_LOG(severity)                                                          \
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, severity,                                 \
                 ::dovex::orvo::store::qn::kPeerLineWindowSecs,                           \
                 ::dovex::orvo::store::qn::kPeerLineBurst)
