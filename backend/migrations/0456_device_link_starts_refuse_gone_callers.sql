-- A link start is written by a security-definer procedure, past the row policies that refuse a
-- gone caller: the table refuses such a caller itself, so a hosted project, whose own servers
-- pass any token with a good signature, keeps no start of a deleted account or removed device.
create or replace function public.device_link_starts_live_caller()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if auth.uid() is not null then
        perform public.require_live_caller(auth.jwt() ->> 'session_id', auth.uid()::text);
    end if;
    return new;
end;
$$;
revoke all on function public.device_link_starts_live_caller() from public, anon, authenticated;

drop trigger if exists device_link_starts_live_caller on public.device_link_starts;
create trigger device_link_starts_live_caller
    before insert on public.device_link_starts
    for each row execute function public.device_link_starts_live_caller();
