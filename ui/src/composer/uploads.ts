import { daemon_json } from "../daemon/client";

export const ATTACHMENTS_MAX = 10;

/** One image of the draft; `id` once uploaded, `error` when the upload failed. */
export interface Attachment {
  key: string;
  name: string;
  preview: string;
  id?: string;
  error?: string;
}

/** Sends one image to the daemon; its answer's id is what a new turn names in `attachments`. */
export async function upload_image(baseUrl: string, file: File): Promise<string> {
  const form = new FormData();
  form.append("file", file, file.name || "image.png");
  const answer = await daemon_json<{ id?: unknown }>(baseUrl, "/uploads", { method: "POST", body: form });
  if (typeof answer?.id !== "string" || answer.id === "") throw new Error("Invalid upload answer from qeld.");
  return answer.id;
}

/** The image files of a list that still fit into a draft holding `held` attachments. */
export function images_that_fit(files: Iterable<File>, held: number): File[] {
  return [...files].filter((f) => f.type.startsWith("image/")).slice(0, Math.max(0, ATTACHMENTS_MAX - held));
}

export function uploading(attachments: readonly Attachment[]): boolean {
  return attachments.some((a) => !a.id && !a.error);
}
