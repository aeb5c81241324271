// Registration of the fake service's endpoint groups, one file each.
#pragma once

namespace brindlecove::fakeservice {

class FakeService;

// Device authorization, tokens, refresh, revoke, the capability record.
void RegisterAuthEndpoints(FakeService& svc);
// List, changes, move, delete, folder create and delete.
void RegisterFilesEndpoints(FakeService& svc);
// Download, presigned PUT targets, small, multipart, resumable and zip uploads.
void RegisterTransferEndpoints(FakeService& svc);
// The transport test endpoints (/_test/...) and the control API (/_fake/...).
void RegisterTestEndpoints(FakeService& svc);

}  // namespace brindlecove::fakeservice
