-- A group with members always has an admin, whichever way its last active admin would
-- stop being one: leaving through any route, demoting himself, or his account going with
-- its memberships. Only a group that nobody else is in any more may end without one.

-- Runs as its owner after the change, so it sees every row of the group; the group's row
-- is locked first, so two admins who step down at once are judged one after the other.
create or replace function public.participants_keep_an_admin()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if not (old.role = 'admin' and old.left_at is null and coalesce(old.invite_status, 'accepted') = 'accepted') then
        return null;
    end if;
    if tg_op = 'UPDATE' and new.role = 'admin' and new.left_at is null
       and coalesce(new.invite_status, 'accepted') = 'accepted' then
        return null;
    end if;
    perform 1 from public.conversations c where c.id = old.conversation_id and c.is_group for update;
    if not found then
        return null;
    end if;
    if exists (select 1 from public.participants p
               where p.conversation_id = old.conversation_id and p.left_at is null
                 and coalesce(p.invite_status, 'accepted') = 'accepted')
       and not exists (select 1 from public.participants p
                       where p.conversation_id = old.conversation_id and p.left_at is null
                         and coalesce(p.invite_status, 'accepted') = 'accepted' and p.role = 'admin') then
        raise exception 'You are the only admin of this group' using errcode = 'check_violation';
    end if;
    return null;
end;
$$;

revoke all on function public.participants_keep_an_admin() from public, anon, authenticated, service_role;

drop trigger if exists participants_keep_an_admin on public.participants;
create trigger participants_keep_an_admin after update or delete on public.participants
    for each row execute function public.participants_keep_an_admin();
