-- Account deletion removes, in the one transaction of the call, everything the server
-- keeps of the account: the messages it sent (their receipts and failure reports go with
-- them), its own receipts and failure reports of others' messages, the group key wraps
-- addressed to it, its rekey signals, device links, devices, keys, its storage objects
-- (its media and its own pictures; a group picture it put up stays the group's), and with
-- the account its profile, memberships, friendships and blocks. A group whose last active
-- admin it was passes to the member who joined first, so the group keeps an admin (0422).
-- The username stays claimed.

create or replace function public.delete_own_account(p_user_id uuid default null)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('delete_own_account');
    v_group  uuid;
    v_heir   uuid;
begin
    if p_user_id is not null and p_user_id <> v_caller then
        raise exception 'delete_own_account: the account named is not the caller''s'
            using errcode = 'insufficient_privilege';
    end if;

    for v_group in
        select p.conversation_id from public.participants p
          join public.conversations c on c.id = p.conversation_id and c.is_group
         where p.user_id = v_caller and p.role = 'admin' and p.left_at is null
           and coalesce(p.invite_status, 'accepted') = 'accepted'
         order by p.conversation_id
           for update of c
    loop
        if not exists (select 1 from public.participants o
                       where o.conversation_id = v_group and o.user_id <> v_caller and o.role = 'admin'
                         and o.left_at is null and coalesce(o.invite_status, 'accepted') = 'accepted') then
            select o.user_id into v_heir from public.participants o
             where o.conversation_id = v_group and o.user_id <> v_caller and o.left_at is null
               and coalesce(o.invite_status, 'accepted') = 'accepted'
             order by o.joined_at, o.user_id
             limit 1;
            if v_heir is not null then
                update public.participants set role = 'admin'
                 where conversation_id = v_group and user_id = v_heir;
            end if;
        end if;
    end loop;

    delete from public.messages where sender_id = v_caller;
    delete from public.message_delivery_receipts where user_id = v_caller;
    delete from public.message_decryption_failures where user_id = v_caller;
    delete from public.group_key_wraps where target_user_id = v_caller;
    delete from public.group_peer_rekey_signals where affected_user_id = v_caller;
    delete from public.device_link_starts where user_id = v_caller;
    -- A group's picture is the group's: it stays, no longer naming who put it there.
    update storage.objects set owner = null
     where owner = v_caller and bucket_id = 'avatars' and (storage.foldername(name))[1] = 'groups';
    delete from storage.objects
     where owner = v_caller
        or (bucket_id = 'media_files' and (storage.foldername(name))[2] = v_caller::text)
        or (bucket_id = 'avatars' and (storage.foldername(name))[1] = v_caller::text);
    delete from public.account_devices where user_id = v_caller;
    delete from public.user_public_keys where user_id = v_caller;
    delete from auth.users where id = v_caller;
end;
$$;

revoke all on function public.delete_own_account(uuid) from public, anon;
grant execute on function public.delete_own_account(uuid) to authenticated;
