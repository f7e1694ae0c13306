// Deletes the calling account. The account is the token's subject, never the body's:
// a body that names another account is refused, and the deletion itself runs as the
// caller, so the database checks the same again.
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  run(JSON.parse(input)).then(([status, body]) => answer(status, body), (e) => answer(500, { error: 'Account deletion failed' }, e));
});

function answer(status, body, cause) {
  if (cause) process.stderr.write(String(cause && cause.message ? cause.message : cause));
  process.stdout.write(JSON.stringify({
    status, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  }));
}

async function run(request) {
  if (request.method !== 'POST') return [405, { error: 'Method not allowed' }];
  const subject = request.auth && request.auth.role === 'authenticated' ? request.auth.sub : null;
  const bearer = request.headers.authorization;
  if (!subject || !bearer) return [401, { error: 'Not authenticated' }];
  let body = {};
  try { body = request.body ? JSON.parse(request.body) : {}; } catch (e) { return [400, { error: 'Invalid JSON body' }]; }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return [400, { error: 'Invalid JSON body' }];
  if (body.user_id !== undefined && body.user_id !== subject) {
    return [403, { error: 'You can only delete your own account' }];
  }
  const reply = await fetch(process.env.SUPABASE_URL + '/rest/v1/rpc/delete_own_account', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', apikey: process.env.SUPABASE_ANON_KEY, Authorization: bearer },
    body: JSON.stringify({ p_user_id: subject }),
  });
  if (!reply.ok) {
    process.stderr.write('delete_own_account: ' + reply.status + ' ' + (await reply.text()).slice(0, 500));
    return [reply.status === 401 || reply.status === 403 ? reply.status : 500, { error: 'Account deletion failed' }];
  }
  return [200, { deleted: true }];
}
