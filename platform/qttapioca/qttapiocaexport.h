// SPDX-License-Identifier: LGPL-2.1-or-later
// QTTAPIOCA_EXPORT marks the classes and functions that libqttapioca exports: it is built with
// hidden visibility, so that only its public API is part of its ABI.
#pragma once

#include <QtGlobal>

#if defined(QTTAPIOCA_BUILDING_LIBRARY)
#define QTTAPIOCA_EXPORT Q_DECL_EXPORT
#else
#define QTTAPIOCA_EXPORT Q_DECL_IMPORT
#endif
