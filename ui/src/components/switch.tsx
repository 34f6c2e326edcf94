import { Switch as S } from "radix-ui";

export function Switch({
  checked,
  onCheckedChange,
  label,
  disabled,
  busy,
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
  /**
   * The change it made is still being saved: it reads as disabled and ignores input, but keeps the
   * focus (a disabled switch would drop it to the page, and the next Space would go nowhere).
   */
  busy?: boolean;
}) {
  return (
    <S.Root
      checked={checked}
      onCheckedChange={busy ? undefined : onCheckedChange}
      aria-label={label}
      aria-disabled={busy || undefined}
      disabled={disabled}
      className="relative h-5 w-9 shrink-0 rounded-full bg-muted transition-colors data-[state=checked]:bg-accent disabled:opacity-45 aria-disabled:opacity-45 border border-border"
    >
      <S.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white shadow transition-transform data-[state=checked]:translate-x-[17px]" />
    </S.Root>
  );
}
