#pragma once

// The request manager's log lines carry its log context. Only its own sources include this.

#include "Core/LogMacros.h"

#define HRM_LOG(level, expr) CORLITH_LOG_CTX(::corlith::RootLoggerLevel::level, getLogContext(), expr)
#define HRM_LOG_DEBUG(expr) HRM_LOG(Debug, expr)
#define HRM_LOG_INFO(expr) HRM_LOG(Info, expr)
#define HRM_LOG_WARN(expr) HRM_LOG(Warn, expr)
#define HRM_LOG_ERROR(expr) HRM_LOG(Error, expr)
