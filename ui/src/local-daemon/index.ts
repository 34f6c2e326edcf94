// This computer's own daemon: the views the computer page and the add-computer dialog mount.
export { ServiceTab } from "./service-tab";
export { DevicesAccessTab } from "./devices-tab";
export { LocalPermissionsSection } from "./permissions";
export { LocalSetupCard } from "./setup-card";
