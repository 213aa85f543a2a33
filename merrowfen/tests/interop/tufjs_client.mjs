// tuf-js as an independent client: refresh, then download one target.
// usage: node tufjs_client.mjs METADATA_DIR METADATA_URL TARGET_DIR TARGET_URL TARGET_NAME
// METADATA_DIR holds the trusted root.json. Exit 0 with the file's path, 1 on failure.
import { Updater } from 'tuf-js';

const [metadataDir, metadataBaseUrl, targetDir, targetBaseUrl, targetName] = process.argv.slice(2);
try {
  const updater = new Updater({ metadataDir, metadataBaseUrl, targetDir, targetBaseUrl });
  await updater.refresh();
  const info = await updater.getTargetInfo(targetName);
  if (!info) throw new Error(`no target ${targetName}`);
  console.log(await updater.downloadTarget(info));
} catch (error) {
  console.error(`tuf-js: ${error.constructor.name}: ${error.message}`);
  process.exit(1);
}
