// QtTapioca: a small, synchronous client of the Telepathy D-Bus API (connections, channels, text
// channels, contact groups, contacts and handles). Every call blocks until the peer answers; a peer
// that is gone or answers with an error gives empty results, never a crash. All objects live on
// the thread of the event loop that delivers their signals.
//
// Ownership: a Connection owns the Channel objects it hands out and the Contact objects of its
// contacts (one object per contact, so pointers can be compared and kept); a Channel owns its
// ContactGroup and its target. Callers hold plain, non-owning pointers.
//
// This header includes every public class; each class also has a header of its own.
#pragma once

#include "channel.h"
#include "channeltarget.h"
#include "connection.h"
#include "contact.h"
#include "contactbase.h"
#include "contactgroup.h"
#include "dbusproxyobject.h"
#include "handle.h"
#include "textchannel.h"
