-- A device row stays bound to the session that signed its device in. Another device of the
-- account may rename the row, but its write does not take the row's binding: otherwise the
-- row's removal would end the renaming device's session and leave the removed one signed
-- in. A row moves to the writing session only while it has no live one (never bound, or its
-- session ended, as when the device signed in anew).

create or replace function public.auth_session_is_live(p_session uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from auth.sessions s where s.id = p_session);
$$;
revoke all on function public.auth_session_is_live(uuid) from public, anon, service_role;
grant execute on function public.auth_session_is_live(uuid) to authenticated;

create or replace function public.account_devices_bind_session()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
    v_session text := auth.jwt() ->> 'session_id';
begin
    if current_user = 'authenticated' and new.revoked_at is null and v_session is not null
       and v_session ~ '^[0-9a-fA-F-]{36}$'
       and (tg_op = 'INSERT' or old.session_id is null or not public.auth_session_is_live(old.session_id)) then
        new.session_id := v_session::uuid;
    elsif tg_op = 'UPDATE' then
        new.session_id := old.session_id;
    else
        new.session_id := null;
    end if;
    return new;
end;
$$;
revoke all on function public.account_devices_bind_session() from public, anon, authenticated;
