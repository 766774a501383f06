// SPDX-License-Identifier: LGPL-2.1-or-later
#include "contactbase.h"
#include "connection.h"
#include "handle.h"

namespace QtTapioca {

// Compares contacts by value, so two separate objects can be equal when their connections and
// handles match.
bool ContactBase::operator==(const ContactBase &other) const
{
    const Connection *mine = targetConnection();
    const Connection *theirs = other.targetConnection();
    // Two null connections count as the same; a null and a non-null one do not.
    const bool sameConnection = mine == theirs
                                || (mine && theirs && mine->serviceName() == theirs->serviceName()
                                    && mine->objectPath() == theirs->objectPath());
    return sameConnection && handle()->type() == other.handle()->type()
           && handle()->id() == other.handle()->id();
}

} // namespace QtTapioca
