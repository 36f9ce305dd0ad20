// Validates every object of the Kubernetes manifests against the API's own schemas
// (kubernetes-models): node validate_manifests.mjs FILE.yaml...
import { readFileSync } from "node:fs";

let parseAllDocuments;
try {
  ({ parseAllDocuments } = await import("yaml"));
  await import("kubernetes-models/v1/ConfigMap");
} catch {
  console.log("The npm packages of this check are missing: run scripts/bootstrap (npm ci in tests/deploy).");
  process.exit(1);
}

let failures = 0;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (document.errors.length) {
      console.log(`${file}: ${document.errors[0].message}`);
      failures++;
      continue;
    }
    const object = document.toJS();
    if (!object) continue;
    const where = `${file}: ${object.kind} ${object.metadata?.name}`;
    // "apps/v1" models live in kubernetes-models/apps/v1, the core "v1" in kubernetes-models/v1.
    const module = `kubernetes-models/${object.apiVersion}/${object.kind}`;
    let Model;
    try {
      Model = (await import(module))[object.kind];
    } catch {
      console.log(`${where}: no schema for ${object.apiVersion} ${object.kind}`);
      failures++;
      continue;
    }
    try {
      new Model(object).validate();
      console.log(`${where}: valid`);
    } catch (error) {
      console.log(`${where}: ${error.message}`);
      failures++;
    }
  }
}
process.exit(failures ? 1 : 0);
