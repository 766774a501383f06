-- SPDX-License-Identifier: LGPL-2.1-or-later
-- A private XMPP server for trying the programs out: prosody on 127.0.0.1, port 15222, domain
-- "localhost", its data under /tmp/prosody-test, in the foreground:
--   prosody --config scripts/prosody-demo.cfg.lua -F
-- No TLS and the password in the clear (plain SASL), which is safe on loopback only; no server
-- to server links, no registration from clients. Users: prosodyctl --config <this file> register.
data_path = "/tmp/prosody-test"
certificates = "/tmp/prosody-test"
modules_enabled = { "roster"; "saslauth"; "disco"; "ping"; "presence"; "message"; "iq"; "offline" }
modules_disabled = { "s2s"; "http"; "posix"; "admin_shell"; "tls" }
interfaces = { "127.0.0.1" }
c2s_interfaces = { "127.0.0.1" }
local_interfaces = { "127.0.0.1" }
c2s_ports = { 15222 }
s2s_ports = { }
c2s_direct_tls_ports = { }
legacy_ssl_ports = { }
c2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_plain"
storage = "internal"
log = { { levels = { min = "info" }, to = "console" } }
VirtualHost "localhost"
