// SPDX-License-Identifier: LGPL-2.1-or-later
// QtTapioca: a small, synchronous client of the Telepathy D-Bus API (connections, channels, text
// channels, calls, contact groups, contacts and handles), and the Telepathy clients that a channel
// dispatcher such as Mission Control hands channels to (ClientRegistrar). Every call blocks until
// the peer answers, for a few seconds at most (Internal::peerCallTimeoutMs); a peer that is gone,
// answers with an error or does not answer in time gives empty results, never a crash. All objects
// live on the thread of the event loop that delivers their signals.
//
// Ownership: a Connection owns the Channel objects it hands out and the Contact objects of its
// contacts (one object per contact, so pointers can be compared and kept); a Channel owns its
// ContactGroup and its target. A channel is freed by its connection when the event loop turns
// after its closed(); callers hold plain, non-owning pointers and drop them on closed().
//
// This header includes every public class; each class also has a header of its own.
#pragma once

#include "abstractclient.h"
#include "callchannel.h"
#include "channel.h"
#include "channeltarget.h"
#include "clientregistrar.h"
#include "connection.h"
#include "contact.h"
#include "contactbase.h"
#include "contactgroup.h"
#include "dbusproxyobject.h"
#include "handle.h"
#include "textchannel.h"
