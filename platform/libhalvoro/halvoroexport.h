// SPDX-License-Identifier: LGPL-2.1-or-later
// HALVORO_EXPORT marks the classes, functions and names that libhalvoro exports: it is built with
// hidden visibility, so that only its public API is part of its ABI.
#pragma once

#include <QtGlobal>

#if defined(HALVORO_BUILDING_LIBRARY)
#define HALVORO_EXPORT Q_DECL_EXPORT
#else
#define HALVORO_EXPORT Q_DECL_IMPORT
#endif
