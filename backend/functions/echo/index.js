// The devserver's test function: answers who called it and what it sent.
// Request: one JSON object on stdin; answer: {status, headers, body} on stdout.
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const request = JSON.parse(input);
  let body = null;
  try { body = request.body ? JSON.parse(request.body) : null; } catch (e) { body = request.body; }
  if (body && body.sleep_ms) {
    setTimeout(() => answer(request, body), body.sleep_ms);
  } else {
    answer(request, body);
  }
});

function answer(request, body) {
  if (body && body.fail) process.exit(3);
  const reply = {
    status: body && body.status ? body.status : 200,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ method: request.method, path: request.path, sub: request.auth.sub || null,
                           role: request.auth.role, received: body }),
  };
  process.stdout.write(JSON.stringify(reply));
}
