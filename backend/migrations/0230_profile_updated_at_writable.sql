-- A profile update names updated_at, as the client sends it with every change; the trigger
-- profiles_touch_updated_at replaces the value with the server's time, so the grant lets the
-- update through without letting a client choose the time.
grant update (updated_at) on public.profiles to authenticated;
