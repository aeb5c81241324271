// A TUS 1.0.0 server for the host tests: node tus-server.mjs DIR [relative|absolute] [TOKEN]
// Listens on 127.0.0.1 on a port chosen by the OS and prints "port N" once it listens.
// With TOKEN, every request must carry "Authorization: Bearer TOKEN".
import http from 'node:http';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const [dir, locationMode = 'relative', token = ''] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node tus-server.mjs DIR [relative|absolute] [TOKEN]');
  process.exit(2);
}

const tus = new Server({
  path: '/upload_file',
  datastore: new FileStore({ directory: dir }),
  relativeLocation: locationMode === 'relative',
  async onIncomingRequest(req) {
    if (token && req.headers.get('authorization') !== `Bearer ${token}`) {
      throw { status_code: 401, body: 'unauthorized\n' };
    }
  },
});

const server = http.createServer((req, res) => tus.handle(req, res));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

// Stop when the test that started us goes away.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
