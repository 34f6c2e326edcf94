import { eventually, expect_equal, type Ctx, type PageTest } from "../lib.ts";

// the USB dialog of a computer that does not offer USB redirection.

const EMULATED = {
  busId: "emulated-1", name: "Qel USB/IP loopback (emulated)", manufacturer: "Qel", vendorId: 4617, productId: 1,
  serialNumber: "0001", unavailable: null, shared: false,
};

export const usb_without_redirection_tests: PageTest[] = [
  {
    name: "without usbRedirection the USB dialog asks to update qeld and offers no Share",
    async run({ page, app, sim }: Ctx) {
      await sim.control("health", "PUT", { features: ["events"] });
      await page.goto(app + "/__harness/usb.html");
      await page.waitForFunction(() => !!(window as any).harness);
      const h = (fn: string, ...args: unknown[]) => page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const);
      await h("pair", (await sim.control("link")).link);
      await h("set_native", { devices: [EMULATED] });
      await h("show");
      const dialog = page.getByRole("dialog", { name: "USB devices" });
      await dialog.getByText("Update qeld on Lab to share USB devices with it.").waitFor();
      const share = dialog.getByRole("button", { name: "Share" });
      await share.waitFor();
      const enabled = await share.isEnabled();
      if (enabled) await share.click();
      if (enabled) await dialog.getByText(/Shared now|qeld answered/).first().waitFor();
      const posts = ((await sim.control("requests?path=/usb/sessions", "GET")) as any[]).filter((r) => r.method === "POST");
      console.log("     Share enabled:", enabled, "POST /usb/sessions:", posts.length, "alert:", JSON.stringify(await dialog.getByRole("alert").allInnerTexts()));
      expect_equal(enabled, false, "Share held back without the feature");
    },
  },
];
