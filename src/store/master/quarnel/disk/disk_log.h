// Log lines of the disk subsystem about refused or mismatched requests: they
// name the caller and are limited per call site, since a stale or misbehaving
// storage node can send thousands of them a second.
#pragma once

#include "orvo_log.h"

// At most 20 lines per 10 s per call site.
#define QN_REFUSAL_LOG(severity) ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, severity, 10, 20)
