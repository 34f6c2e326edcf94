// Where a daemon may send the upload client: only to an upload of its own collection. A location
// that leaves it (another origin, a query, credentials, anything but an upload id) could make the
// client send the file's bytes, with the pairing token, somewhere else.

export const INVALID_LOCATION = "Invalid upload location returned by qeld";

export class InvalidLocationError extends Error {
  constructor() {
    super(INVALID_LOCATION);
    this.name = "InvalidLocationError";
  }
}

/** The tus collection of a daemon base URL. */
export function upload_collection(base: string): string {
  return base.replace(/\/+$/, "") + "/file-uploads/";
}

const UPLOAD_ID = /^[0-9a-f]{32}$/;

/**
 * The absolute form of a location the daemon gave (or a stored one), resolved against the
 * collection; throws InvalidLocationError when it is not an upload of that collection. The
 * collection itself passes only for the creation request (`creation`).
 */
export function check_upload_location(base: string, location: string, creation = false): string {
  const collection = new URL(upload_collection(base));
  let url: URL;
  try {
    url = new URL(location, collection);
  } catch {
    throw new InvalidLocationError();
  }
  if (url.origin !== collection.origin || url.username !== "" || url.password !== "") throw new InvalidLocationError();
  // An empty "?" or "#" still counts: the text after resolving must have neither.
  if (url.search !== "" || url.hash !== "" || /[?#]/.test(location)) throw new InvalidLocationError();
  if (!url.pathname.startsWith(collection.pathname)) throw new InvalidLocationError();
  const rest = url.pathname.slice(collection.pathname.length);
  if (!(UPLOAD_ID.test(rest) || (creation && rest === ""))) throw new InvalidLocationError();
  return url.href;
}
