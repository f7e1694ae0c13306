// The official realtime client, unchanged and with its defaults, against the local
// backend: for each protocol version it joins a channel with a change feed and a
// broadcast, receives its own broadcast and a row change, and decodes the change as an
// application would. Exits 0 when every step held; prints the step that did not.
'use strict';
const fs = require('fs');
const path = require('path');
const { RealtimeClient } = require('@supabase/realtime-js');

const dir = process.env.VELM_DEVBACKEND_DIR;
const env = Object.fromEntries(fs.readFileSync(path.join(dir, 'env'), 'utf8').trim().split('\n')
  .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
const url = env.SUPABASE_URL;
const anon = env.SUPABASE_ANON_KEY;

function within(ms, what, promise) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms); })]);
}

async function signUp() {
  const name = 'js_' + Math.random().toString(36).slice(2, 12);
  const response = await fetch(url + '/auth/v1/signup', {
    method: 'POST',
    headers: { apikey: anon, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: name + '@velm.local', password: 'pw-' + name + '-x', data: { username: name } }),
  });
  if (response.status !== 200) throw new Error('sign-up failed: ' + response.status + ' ' + await response.text());
  const body = await response.json();
  return { id: body.user.id, token: body.access_token };
}

async function insertRow(user, text) {
  const response = await fetch(url + '/rest/v1/devserver_test_feed', {
    method: 'POST',
    headers: { apikey: anon, Authorization: 'Bearer ' + user.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ body: text }),
  });
  if (response.status !== 201) throw new Error('insert failed: ' + response.status + ' ' + await response.text());
}

async function conform(vsn, user) {
  // Only the version differs from the client's defaults (2.0.0 is the default).
  const options = { params: { apikey: anon } };
  if (vsn) options.vsn = vsn;
  const client = new RealtimeClient(url + '/realtime/v1', options);
  client.setAuth(user.token);
  const label = vsn || 'default';
  let gotChange, gotBroadcast;
  const change = new Promise((resolve) => { gotChange = resolve; });
  const broadcast = new Promise((resolve) => { gotBroadcast = resolve; });
  const channel = client.channel('conformance-' + label + '-' + user.id, { config: { broadcast: { self: true, ack: true } } })
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'devserver_test_feed', filter: 'owner_id=eq.' + user.id },
      (payload) => gotChange(payload))
    .on('broadcast', { event: 'ping' }, (message) => gotBroadcast(message));
  await within(10000, label + ': subscribe', new Promise((resolve, reject) => {
    channel.subscribe((status, error) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED') {
        reject(new Error(label + ': subscribe ' + status + (error ? ' ' + error.message : '')));
      }
    });
  }));
  const sent = await within(10000, label + ': send', channel.send({ type: 'broadcast', event: 'ping', payload: { n: 7 } }));
  if (sent !== 'ok') throw new Error(label + ': broadcast answered ' + sent);
  const echoed = await within(10000, label + ': broadcast', broadcast);
  if (echoed.payload.n !== 7) throw new Error(label + ': broadcast payload ' + JSON.stringify(echoed));

  // The feed needs a moment after the join to report it is subscribed to PostgreSQL.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await insertRow(user, 'hello ' + label);
  const payload = await within(10000, label + ': change', change);
  const problems = [];
  if (payload.eventType !== 'INSERT') problems.push('eventType ' + payload.eventType);
  if (payload.schema !== 'public' || payload.table !== 'devserver_test_feed') problems.push('table ' + payload.table);
  if (!payload.commit_timestamp) problems.push('no commit_timestamp');
  if (payload.errors !== null) problems.push('errors ' + JSON.stringify(payload.errors));
  if (payload.new.body !== 'hello ' + label) problems.push('new ' + JSON.stringify(payload.new));
  if (typeof payload.new.id !== 'number') problems.push('id decoded as ' + typeof payload.new.id);
  if (problems.length) throw new Error(label + ': ' + problems.join('; '));
  await channel.unsubscribe();
  client.disconnect();
  console.log(label + ': ok');
}

(async () => {
  const user = await signUp();
  for (const vsn of [undefined, '1.0.0', '2.0.0']) await conform(vsn, user);
  process.exit(0);
})().catch((error) => {
  console.error('realtime conformance failed: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
