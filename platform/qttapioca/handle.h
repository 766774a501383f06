// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <QtGlobal>

namespace QtTapioca {

// A Telepathy handle: its type (0 none, 1 contact, 2 room) and its number on one connection.
class Handle
{
public:
    Handle(uint type, uint id)
        : m_type(type)
        , m_id(id)
    {}
    uint type() const { return m_type; }
    uint id() const { return m_id; }

private:
    uint m_type;
    uint m_id;
};

} // namespace QtTapioca
