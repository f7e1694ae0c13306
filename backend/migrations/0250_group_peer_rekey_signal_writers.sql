-- Who writes the group re-key signals: the server, when a member leaves a group (his row
-- gets a left_at or is removed) and when a member publishes a new identity key (a key
-- that replaces an earlier one). Each live member's device rotates the group's key epoch
-- on such a row, so a member who left is wrapped no later epoch.

create or replace function public.group_peer_rekey_signal_on_leave()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if tg_op = 'UPDATE' then
        if old.left_at is null and new.left_at is not null
           and exists (select 1 from public.conversations c where c.id = new.conversation_id and c.is_group) then
            insert into public.group_peer_rekey_signals (conversation_id, affected_user_id, public_key_id)
                values (new.conversation_id, new.user_id, 'leave');
        end if;
        return new;
    end if;
    if old.left_at is null
       and exists (select 1 from public.conversations c where c.id = old.conversation_id and c.is_group) then
        insert into public.group_peer_rekey_signals (conversation_id, affected_user_id, public_key_id)
            values (old.conversation_id, old.user_id, 'leave');
    end if;
    return old;
end;
$$;

revoke all on function public.group_peer_rekey_signal_on_leave() from public, anon, authenticated, service_role;

drop trigger if exists group_peer_rekey_signal_on_leave on public.participants;
create trigger group_peer_rekey_signal_on_leave after update of left_at or delete on public.participants
    for each row execute function public.group_peer_rekey_signal_on_leave();

create or replace function public.group_peer_rekey_signal_on_key()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if not new.is_active or (tg_op = 'UPDATE' and old.is_active) then
        return new;
    end if;
    -- An account's first key changes no group it is in.
    if not exists (select 1 from public.user_public_keys k where k.user_id = new.user_id and k.key_id <> new.key_id) then
        return new;
    end if;
    insert into public.group_peer_rekey_signals (conversation_id, affected_user_id, public_key_id)
        select p.conversation_id, new.user_id, new.key_id::text
          from public.participants p
          join public.conversations c on c.id = p.conversation_id and c.is_group
         where p.user_id = new.user_id and p.left_at is null
           and (p.invite_status is null or p.invite_status = 'accepted');
    return new;
end;
$$;

revoke all on function public.group_peer_rekey_signal_on_key() from public, anon, authenticated, service_role;

drop trigger if exists group_peer_rekey_signal_on_key on public.user_public_keys;
create trigger group_peer_rekey_signal_on_key after insert or update of is_active on public.user_public_keys
    for each row execute function public.group_peer_rekey_signal_on_key();
